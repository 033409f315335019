/*
 * Pins the exact texts of the field checks with tables of inputs, so a change of wording or of the
 * order of the checks shows up here. Each destination that is accepted is also handed to
 * guard::hostPort, which ties these checks to the guard's own reading of the same string.
 */
#include "cli/field_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "guard/decision.h"

namespace mwk::cli {
namespace {

TEST(FieldChecksTest, DestinationsSayWhatIsWrongOrWhatIsNotUsed) {
  // Error and warning both absent means accepted without remark. No case expects both, since a
  // refusal carries no warning.
  struct Case {
    std::string dest;
    std::optional<std::string> error;
    std::optional<std::string> warning;
  };
  const std::string shape =
      "the destination must look like http://127.0.0.1:PORT or http://localhost:PORT";
  const Case kCases[] = {
      {"http://127.0.0.1:8080", {}, {}},
      {"http://localhost:3000/", {}, {}},
      {"http://localhost:1", {}, {}},
      {"http://127.0.0.1:65535", {}, {}},
      {"http://127.0.0.1:08080", {}, {}},
      {"http://localhost:3000/api",
       {},
       "the destination's path /api is not used: requests keep their own path (/x reaches /x)"},
      {"http://localhost:3000/?a=1#f",
       {},
       "the destination's path /?a=1#f is not used: requests keep their own path (/x reaches /x)"},
      {"https://127.0.0.1:8443",
       "the destination must use http, not https: the proxy reaches services on this machine "
       "without TLS",
       {}},
      {"ftp://localhost:21",
       "the destination must use http, not ftp: the proxy reaches services on this machine "
       "without TLS",
       {}},
      {"http://127.0.0.1", "the destination needs a port, like http://127.0.0.1:8080", {}},
      {"http://localhost:/x", "the destination needs a port, like http://localhost:8080", {}},
      {"http://192.168.1.2:80",
       "the destination must be on this machine (127.0.0.1 or localhost), not 192.168.1.2",
       {}},
      {"http://[::1]:80",
       "the destination must be on this machine (127.0.0.1 or localhost), not [::1]",
       {}},
      {"http://LOCALHOST:80",
       "the destination must be on this machine (127.0.0.1 or localhost), not LOCALHOST",
       {}},
      {"http://:80",
       "the destination must be on this machine (127.0.0.1 or localhost), not an empty host",
       {}},
      {"http://127.0.0.1:65536",
       "the destination's port 65536 is out of range: it must be from 1 to 65535",
       {}},
      {"http://127.0.0.1:0",
       "the destination's port 0 is out of range: it must be from 1 to 65535",
       {}},
      {"http://127.0.0.1:99999999999999999999",
       "the destination's port 99999999999999999999 is out of range: it must be from 1 to 65535",
       {}},
      {"http://127.0.0.1:80x", shape, {}},
      {"127.0.0.1:8080", shape, {}},
      {"localhost:8080", shape, {}},
      {"", shape, {}},
  };
  for (const Case& c : kCases) {
    // Names the failing input, since the expectations share their lines across the whole table.
    SCOPED_TRACE(c.dest);
    const DestinationCheck check = checkDestination(c.dest);
    EXPECT_EQ(check.error, c.error);
    EXPECT_EQ(check.warning, c.warning);
    // Never accepts what the service would refuse.
    if (!check.error) {
      EXPECT_TRUE(guard::hostPort(c.dest).has_value());
    }
  }
}

TEST(FieldChecksTest, LabelsAndCredentials) {
  EXPECT_EQ(checkLabel(""), "the label cannot be empty");
  // Only the empty label is refused; a blank one passes, as nothing is trimmed.
  EXPECT_EQ(checkLabel(" "), std::nullopt);
  struct Case {
    std::string real;
    const char* scheme;
    std::optional<std::string> error;
  };
  const std::string lineBreak =
      "the real credential cannot hold a line break (CR or LF) or a NUL byte";
  const std::string colon =
      "a basic credential must be a user name and a password joined by a colon (user:password)";
  // The same value can pass or fail by scheme: "user" is fine for bearer but lacks the colon for
  // basic. An empty basic credential gets the message about emptiness, because that check runs
  // before the one for the colon.
  const Case kCases[] = {
      {"tok", "bearer", {}},
      {"token abc", "raw", {}},
      {"user:pass", "basic", {}},
      {":", "basic", {}},
      {"user", "basic", colon},
      {"user", "bearer", {}},
      {"", "bearer", "the real credential cannot be empty"},
      {"", "basic", "the real credential cannot be empty"},
      {"a\nb", "bearer", lineBreak},
      {"a\r", "raw", lineBreak},
      {std::string("u:\0p", 4), "basic", lineBreak},
  };
  for (const Case& c : kCases) {
    // PrintToString quotes and escapes the value, which keeps line breaks and NUL bytes readable
    // in the trace. The case with a NUL is built with an explicit length of 4, as the literal
    // would otherwise end at "u:"; it has its colon, so it is the NUL that gets it refused.
    SCOPED_TRACE(::testing::PrintToString(c.real) + " " + c.scheme);
    EXPECT_EQ(checkCredential(c.real, c.scheme), c.error);
  }
}

}  // namespace
}  // namespace mwk::cli
