/*
 * Puts one service name in front of the platform's secret store and turns its status codes into
 * C++ results. Listing and loading give an empty result on failure, saving throws, and removing
 * hands back the raw status. The failure counts go to the process-wide metrics counters.
 */
#include "store/store.h"

#include <algorithm>

#include "metrics/counters.h"

namespace mwk::store {

StoreError::StoreError(std::int32_t code)
    : std::runtime_error("keychain(" + std::to_string(code) + ")"), code_(code) {}

// Reads never fail: a secret store that throws reads as one that holds nothing. Every failure
// other than "not found" is counted.
namespace {

void countReadFailure(int status) {
  if (status != platform::kItemNotFound) metrics::processCounters().countStoreReadFailure();
}

}  // namespace

std::vector<std::string> Store::accounts() const {
  try {
    auto found = secrets_.copyAccounts(service_);
    if (found.status != platform::kSuccess) {
      countReadFailure(found.status);
      return {};
    }
    auto& accounts = found.accounts;
    std::sort(accounts.begin(), accounts.end());
    // std::unique drops only adjacent duplicates, so the sort has to come first.
    accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
    return std::move(accounts);
  } catch (const std::exception&) {
    metrics::processCounters().countStoreReadFailure();
    return {};
  }
}

std::optional<std::string> Store::loadData(const std::string& account) const {
  try {
    auto found = secrets_.copyData(service_, account);
    if (found.status != platform::kSuccess) {
      countReadFailure(found.status);
      return std::nullopt;
    }
    return std::move(found.data);
  } catch (const std::exception&) {
    metrics::processCounters().countStoreReadFailure();
    return std::nullopt;
  }
}

std::optional<Entry> Store::load(const std::string& id) const {
  // Failures are counted once, inside loadData; bytes that do not decode give nullopt without
  // being counted.
  const auto bytes = loadData(id);
  if (!bytes) return std::nullopt;
  return decodeEntry(*bytes);
}

void Store::saveData(const std::string& account, const std::string& data) const {
  const int status = secrets_.save(service_, account, data);
  if (status != platform::kSuccess) {
    // Counted before the throw, so the failure is recorded even when a caller swallows the
    // exception.
    metrics::processCounters().countStoreSaveFailure();
    throw StoreError(status);
  }
}

// Neither throws on a failure status nor counts it: the caller has to look at the result.
int Store::remove(const std::string& account) const { return secrets_.remove(service_, account); }

}  // namespace mwk::store
