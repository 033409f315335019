#pragma once
// Sealing: a stored value sealed with XChaCha20-Poly1305 under the store's key and bound to its
// row. Layout: version byte 0x01, 24-byte nonce, ciphertext with tag; associated data:
// service, NUL, account.
// Thread-safety: stateless; safe on any thread.
#include <optional>
#include <string>

#include "platform/random_source.h"

namespace mwk::platform {

// Version byte, nonce, ciphertext with tag; absent when no nonce could be drawn.
std::optional<std::string> seal(const unsigned char* key, RandomSource& random,
                                const std::string& service, const std::string& account,
                                const std::string& plaintext);

// The plaintext of a sealed value; absent when it does not open under this key and row.
std::optional<std::string> unseal(const unsigned char* key, const std::string& service,
                                  const std::string& account, const std::string& sealed);

}  // namespace mwk::platform
