#pragma once
// The sealing key's file: read, written once and never replaced, made from fresh random bytes;
// the key held in locked memory.
// Thread-safety: stateless functions, safe on any thread; a KeyBuffer belongs to one thread.
#include <sodium.h>

#include <cstddef>
#include <string>

#include "platform/random_source.h"

namespace mwk::platform {

inline constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;

enum class KeyRead { kRead, kMissing, kUnusable };

// Reads the sealing key into `key`; the file must hold exactly kKeySize bytes, and be a
// regular file of this user or root, never reached through a link (a FIFO is not waited on).
KeyRead readKeyFile(const std::string& path, unsigned char* key);

// Writes `key` to a new file at `path`, never replacing one: the bytes go to a temporary file
// (mode 0600, synced) that is then linked to `path`, so that the name never shows a partial
// key; the new name is made durable. 0, or the errno of the failure (EEXIST: `path` exists).
int writeKeyFile(const std::string& path, const unsigned char* key);

// Makes the key file from fresh random bytes, exclusively. When another process won the race,
// its key is read instead.
bool createKeyFile(const std::string& path, RandomSource& random, unsigned char* key);

// Makes a name made or changed in the directory above `path` durable.
bool syncParentDirectory(const std::string& path);

// Key bytes in locked memory, wiped and freed when they go. get() is null when no memory could
// be had.
class KeyBuffer {
 public:
  KeyBuffer() : bytes_(static_cast<unsigned char*>(sodium_malloc(kKeySize))) {}
  ~KeyBuffer() {
    if (bytes_ != nullptr) sodium_free(bytes_);
  }
  KeyBuffer(const KeyBuffer&) = delete;
  KeyBuffer& operator=(const KeyBuffer&) = delete;
  unsigned char* get() const { return bytes_; }

 private:
  unsigned char* bytes_;
};

}  // namespace mwk::platform
