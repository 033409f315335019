#pragma once
// MemorySecretStore: an in-memory secret store that records calls and has fault switches.
// Thread-safety: safe for concurrent use.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/secret_store.h"

namespace mwk::testing {

class MemorySecretStore final : public platform::SecretStore {
 public:
  Accounts copyAccounts(const std::string& service) override;
  Data copyData(const std::string& service, const std::string& account) override;
  int update(const std::string& service, const std::string& account,
             const std::string& data) override;
  int add(const std::string& service, const std::string& account, const std::string& data) override;
  int save(const std::string& service, const std::string& account,
           const std::string& data) override;
  int remove(const std::string& service, const std::string& account) override;

  // The next update (or the update step of the next save) fails with `code`.
  void failNextUpdate(int code);
  // The next add (or the add step of the next save) fails with `code`.
  void failNextAdd(int code);
  // Every read fails with `code` until cleared with 0.
  void failReads(int code);
  // Names of the calls made, in order ("copyAccounts", "copyData", "update", "add", "remove").
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<int> failUpdate_, failAdd_;
  int failReads_ = 0;
  std::vector<std::string> calls_;
};

}  // namespace mwk::testing
