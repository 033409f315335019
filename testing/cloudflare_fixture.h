#pragma once
// The Cloudflare commands' test fixture: the control fixture with a fake Cloudflare account on
// loopback (`api_`), reached over a real transport through the context `cf_`; `context_` still
// reaches nothing. Header-only, for tests that link mwk_control.
// Thread-safety: as ControlTest.
#include <functional>

#include "control/control_context.h"
#include "platform/https_transport.h"
#include "testing/control_fixture.h"
#include "testing/fake_cloudflare_api.h"

namespace mwk::testing {

class CloudflareCommandsTest : public ControlTest<> {
 protected:
  FakeCloudflareApi api_;
  platform::CurlTransport https_;
  const control::ControlContext cf_{store_, activity_, random_,  clock_,     std::ref(notes_),
                                    locks_, https_,    tunnels_, api_.base()};
};

}  // namespace mwk::testing
