#pragma once
// EntryLocks: serialises the load, change and save of one stored connection, so that two
// concurrent changes of the same key id cannot undo each other (a pause writing back a key that
// a rotate just replaced). Different key ids rarely share a lock (striped by hash).
// Thread-safety: safe for concurrent use.
#include <array>
#include <functional>
#include <mutex>
#include <string_view>

namespace mwk::control {

class EntryLocks {
 public:
  // The lock for key id `id`; hold it across load, change and save (or delete).
  std::mutex& forId(std::string_view id) {
    return stripes_[std::hash<std::string_view>{}(id) % stripes_.size()];
  }

 private:
  std::array<std::mutex, 64> stripes_;
};

}  // namespace mwk::control
