#pragma once
// SecretStore: byte strings kept under (service, account) pairs, standing in for a system
// keychain. Statuses: kSuccess, kItemNotFound, or another failure code (see below).
// Thread-safety: every method may be called from any thread, concurrently.
#include <string>
#include <vector>

namespace mwk::platform {

constexpr int kSuccess = 0;
constexpr int kItemNotFound = -25300;
// The sealing key could not be read or made; saves fail with it.
constexpr int kKeyUnavailable = -25401;
// Any other failure is the SQLite extended result code of the failed call.

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  struct Accounts {
    int status = kSuccess;
    std::vector<std::string> accounts;  // Sorted ascending by byte value, no duplicates.
  };
  struct Data {
    int status = kSuccess;
    std::string data;
  };

  // Every account of `service`; kItemNotFound when there is none.
  virtual Accounts copyAccounts(const std::string& service) = 0;
  // The data of one item; kItemNotFound when it is missing or its sealed bytes do not open.
  virtual Data copyData(const std::string& service, const std::string& account) = 0;
  // Replaces the data of an existing item; kItemNotFound when there is none.
  virtual int update(const std::string& service, const std::string& account,
                     const std::string& data) = 0;
  // Adds an item; a failure status when it exists already.
  virtual int add(const std::string& service, const std::string& account,
                  const std::string& data) = 0;
  // Update, then add when there was no item, as one transaction.
  virtual int save(const std::string& service, const std::string& account,
                   const std::string& data) = 0;
  // Deletes one item; kItemNotFound when there is none.
  virtual int remove(const std::string& service, const std::string& account) = 0;
};

}  // namespace mwk::platform
