#pragma once
// ServiceFixture: what an end-to-end test of the running service sets up: a temporary directory
// with the guard and control sockets and the store file in it, a Store on that file (to plant
// and read records as another process would), the real service, and the verbs that start, stop
// and ask it. Each test file's fixture derives from it and adds its own verbs; one that holds a
// fake the service talks to ends the service in its destructor, before the fake goes.
// Thread-safety: driven by the test's thread; controlReply() may be called from any.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/random_source.h"
#include "platform/sqlite_secret_store.h"
#include "store/store.h"
#include "testing/temp_dir.h"
#include "tests/service_process.h"

namespace mwk::e2e {

class ServiceFixture : public ::testing::Test {
 protected:
  // The sockets and the store file, as paths under the temporary directory.
  explicit ServiceFixture(const std::string& guard = "guard.sock",
                          const std::string& control = "c/control.sock",
                          const std::string& keychain = "keychain.db");
  ~ServiceFixture() override;

  // `serve --guard GUARD --control CONTROL` followed by `options_`, with `environment_`;
  // `prefix` runs before the binary (e.g. prlimit). A fatal failure (which
  // ASSERT_NO_FATAL_FAILURE sees) unless both sockets become ready.
  ServiceProcess& start(std::vector<std::string> prefix = {});
  // SIGTERM; the service must end with status 0, after its "stopping" line when `stopping`.
  void stop(bool stopping = true);
  void restart();  // stop() without waiting for the line, then start().

  // One request line on the control socket (the line feed is added): the whole reply; empty,
  // and a failure of the test, when the connection failed.
  std::string controlReply(const std::string& line, std::chrono::milliseconds timeout = 10s);

  testing::TempDir dir_;
  std::string guardPath_, controlPath_, keychainPath_;
  std::vector<std::string> options_;  // After the two sockets on the service's command line.
  std::map<std::string, std::string> environment_;  // MWK_KEYCHAIN, TZ=UTC, and what is added.
  platform::SystemRandom random_;
  platform::SqliteSecretStore secrets_;  // Opened on first use only.
  store::Store store_;
  std::unique_ptr<ServiceProcess> service_;

 private:
  void launch(std::vector<std::string> prefix);
};

}  // namespace mwk::e2e
