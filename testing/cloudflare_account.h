#pragma once
// The Cloudflare unit tests' fixture: a fake Cloudflare account on loopback (`api_`) that
// accepts kToken, a real transport to it, and clients that hold that token. CloudflareAccount
// stands alone where a table needs a fresh account per case; CloudflareAccountTest is the same
// as a test fixture. Header-only, for tests that link mwk_cloudflare.
// Thread-safety: driven by the test's thread; the fake answers on threads of its own.
#include <gtest/gtest.h>

#include <chrono>

#include "cloudflare/cloudflare_client.h"
#include "platform/https_transport.h"
#include "testing/fake_cloudflare_api.h"

namespace mwk::testing {

class CloudflareAccount {
 public:
  static constexpr char kToken[] = "tok-3f9a-secret";

  CloudflareAccount() { api_.acceptToken(kToken); }

  // A client of this account whose calls end after `ceiling`.
  cloudflare::CloudflareClient client(
      std::chrono::milliseconds ceiling = cloudflare::kCallCeiling) {
    return cloudflare::CloudflareClient(transport_, kToken, api_.base(), ceiling);
  }

  FakeCloudflareApi api_;
  platform::CurlTransport transport_;
};

class CloudflareAccountTest : public ::testing::Test, public CloudflareAccount {};

}  // namespace mwk::testing
