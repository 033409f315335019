#include "platform/sealing.h"

#include <sodium.h>

#include <cstddef>

namespace mwk::platform {
namespace {

constexpr unsigned char kVersion = 0x01;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kSealOverhead = 1 + kNonceSize + kTagSize;

// Associated data binding a sealed value to its row: service, NUL, account.
std::string associatedData(const std::string& service, const std::string& account) {
  std::string data = service;
  data.push_back('\0');
  data += account;
  return data;
}

}  // namespace

// Version byte, nonce, ciphertext with tag; absent when no nonce could be drawn.
std::optional<std::string> seal(const unsigned char* key, RandomSource& random,
                                const std::string& service, const std::string& account,
                                const std::string& plaintext) {
  std::string sealed(kSealOverhead + plaintext.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  out[0] = kVersion;
  if (!random.fill(out + 1, kNonceSize)) return std::nullopt;
  const std::string ad = associatedData(service, account);
  unsigned long long sealedSize = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out + 1 + kNonceSize, &sealedSize, reinterpret_cast<const unsigned char*>(plaintext.data()),
      plaintext.size(), reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
      out + 1, key);
  return sealed;
}

// The plaintext of a sealed value; absent when it does not open under this key and row.
std::optional<std::string> unseal(const unsigned char* key, const std::string& service,
                                  const std::string& account, const std::string& sealed) {
  if (sealed.size() < kSealOverhead || static_cast<unsigned char>(sealed[0]) != kVersion) {
    return std::nullopt;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string plaintext(sealed.size() - kSealOverhead, '\0');
  const std::string ad = associatedData(service, account);
  unsigned long long plaintextSize = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plaintext.data()), &plaintextSize, nullptr,
          in + 1 + kNonceSize, sealed.size() - 1 - kNonceSize,
          reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), in + 1, key) != 0) {
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace mwk::platform
