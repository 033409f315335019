/*
 * Runs the real service as a child process and drives it from a test through signals and its
 * control socket. The constructor fixes the paths, environment and store; start() builds the
 * command line from them and blocks until the service is ready. Changes to options_ or
 * environment_ therefore take effect at the next start.
 */
#include "tests/service_fixture.h"

#include <signal.h>

#include <optional>
#include <utility>

namespace mwk::e2e {

ServiceFixture::ServiceFixture(const std::string& guard, const std::string& control,
                               const std::string& keychain)
    : guardPath_(dir_.file(guard)),
      controlPath_(dir_.file(control)),
      keychainPath_(dir_.file(keychain)),
      environment_{{"MWK_KEYCHAIN", keychainPath_}, {"TZ", "UTC"}},
      secrets_({keychainPath_, keychainPath_ + ".key", true}, random_),
      store_(secrets_) {}

ServiceFixture::~ServiceFixture() = default;

ServiceProcess& ServiceFixture::start(std::vector<std::string> prefix) {
  launch(std::move(prefix));
  return *service_;
}

void ServiceFixture::launch(std::vector<std::string> prefix) {
  std::vector<std::string> arguments{"serve", "--guard", guardPath_, "--control", controlPath_};
  arguments.insert(arguments.end(), options_.begin(), options_.end());
  // The new child is spawned before the assignment destroys the previous one, so a running service
  // must be stopped first.
  service_ =
      std::make_unique<ServiceProcess>(std::move(arguments), environment_, std::move(prefix));
  ASSERT_TRUE(service_->waitUntilReady()) << service_->standardError();
}

void ServiceFixture::stop(bool stopping) {
  service_->signal(SIGTERM);
  if (stopping) {
    ASSERT_TRUE(service_->waitForLine("stopping"));
  }
  ASSERT_EQ(service_->wait(), 0);
}

void ServiceFixture::restart() {
  // A failed stop returns here, so no second service starts on the same sockets.
  ASSERT_NO_FATAL_FAILURE(stop(/*stopping=*/false));
  start();
}

std::string ServiceFixture::controlReply(const std::string& line,
                                         std::chrono::milliseconds timeout) {
  const std::optional<std::string> reply =
      ask(controlPath_, {line + "\n"}, false, std::chrono::milliseconds(0), timeout);
  EXPECT_TRUE(reply.has_value()) << line;
  return reply.value_or("");
}

}  // namespace mwk::e2e
