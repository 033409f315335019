#include "testing/memory_secret_store.h"

namespace mwk::testing {

using platform::kItemNotFound;
using platform::kSuccess;

MemorySecretStore::Accounts MemorySecretStore::copyAccounts(const std::string& service) {
  std::lock_guard lock(mutex_);
  calls_.push_back("copyAccounts");
  if (failReads_ != 0) return {failReads_, {}};
  Accounts result;
  // The map is ordered by (service, account), so the accounts come out sorted by bytes.
  for (auto it = items_.lower_bound({service, ""});
       it != items_.end() && it->first.first == service; ++it) {
    result.accounts.push_back(it->first.second);
  }
  if (result.accounts.empty()) result.status = kItemNotFound;
  return result;
}

MemorySecretStore::Data MemorySecretStore::copyData(const std::string& service,
                                                    const std::string& account) {
  std::lock_guard lock(mutex_);
  calls_.push_back("copyData");
  if (failReads_ != 0) return {failReads_, {}};
  const auto it = items_.find({service, account});
  if (it == items_.end()) return {kItemNotFound, {}};
  return {kSuccess, it->second};
}

namespace {

using Items = std::map<std::pair<std::string, std::string>, std::string>;

// Takes a pending fault: its code, or kSuccess when none is armed.
int takeFault(std::optional<int>& fault) {
  const int code = fault.value_or(kSuccess);
  fault.reset();
  return code;
}

// The update step; the caller holds the store's mutex.
int updateItem(Items& items, std::vector<std::string>& calls, std::optional<int>& fault,
               const std::string& service, const std::string& account, const std::string& data) {
  calls.push_back("update");
  if (const int code = takeFault(fault); code != kSuccess) return code;
  const auto it = items.find({service, account});
  if (it == items.end()) return kItemNotFound;
  it->second = data;
  return kSuccess;
}

// The add step; the caller holds the store's mutex.
int addItem(Items& items, std::vector<std::string>& calls, std::optional<int>& fault,
            const std::string& service, const std::string& account, const std::string& data) {
  calls.push_back("add");
  if (const int code = takeFault(fault); code != kSuccess) return code;
  // SQLITE_CONSTRAINT_PRIMARYKEY, as the real store reports a duplicate.
  constexpr int kDuplicate = 1555;
  if (!items.emplace(std::pair{service, account}, data).second) return kDuplicate;
  return kSuccess;
}

}  // namespace

int MemorySecretStore::update(const std::string& service, const std::string& account,
                              const std::string& data) {
  std::lock_guard lock(mutex_);
  return updateItem(items_, calls_, failUpdate_, service, account, data);
}

int MemorySecretStore::add(const std::string& service, const std::string& account,
                           const std::string& data) {
  std::lock_guard lock(mutex_);
  return addItem(items_, calls_, failAdd_, service, account, data);
}

int MemorySecretStore::save(const std::string& service, const std::string& account,
                            const std::string& data) {
  // Atomic under one lock; recorded as its steps, "update" and then "add" when there was no item.
  std::lock_guard lock(mutex_);
  const int updated = updateItem(items_, calls_, failUpdate_, service, account, data);
  if (updated != kItemNotFound) return updated;
  return addItem(items_, calls_, failAdd_, service, account, data);
}

int MemorySecretStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  calls_.push_back("remove");
  return items_.erase({service, account}) == 1 ? kSuccess : kItemNotFound;
}

void MemorySecretStore::failNextUpdate(int code) {
  std::lock_guard lock(mutex_);
  failUpdate_ = code;
}

void MemorySecretStore::failNextAdd(int code) {
  std::lock_guard lock(mutex_);
  failAdd_ = code;
}

void MemorySecretStore::failReads(int code) {
  std::lock_guard lock(mutex_);
  failReads_ = code;
}

std::vector<std::string> MemorySecretStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace mwk::testing
