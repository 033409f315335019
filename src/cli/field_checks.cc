/*
 * Checks a connection's fields one at a time and answers with the first mistake found, worded for
 * the person who typed the value. checkDestination parses the URL, narrows it from scheme to host
 * to port, and leaves the final word to guard::hostPort, so a value passes here only if the guard
 * can read it too. The functions keep no state and can be called in any order.
 */
#include "cli/field_checks.h"

#include <boost/url/parse.hpp>

#include "core/header_text.h"
#include "guard/decision.h"
#include "store/entry.h"

namespace mwk::cli {
namespace {

// For input with no recognizable URL shape, and for what only the guard turns down.
constexpr char kShape[] =
    "the destination must look like http://127.0.0.1:PORT or http://localhost:PORT";

DestinationCheck refused(std::string error) { return {std::move(error), std::nullopt}; }

}  // namespace

DestinationCheck checkDestination(std::string_view dest) {
  const auto url = boost::urls::parse_uri(dest);
  if (!url || !url->has_authority()) return refused(kShape);
  const std::string_view scheme = url->scheme();
  if (scheme != "http") {
    return refused("the destination must use http, not " + std::string(scheme) +
                   ": the proxy reaches services on this machine without TLS");
  }
  // Compared as written, without folding case or resolving names, so LOCALHOST and [::1] are
  // refused.
  const std::string_view host = url->encoded_host();
  if (host != "127.0.0.1" && host != "localhost") {
    return refused("the destination must be on this machine (127.0.0.1 or localhost), not " +
                   std::string(host.empty() ? "an empty host" : host));
  }
  if (!url->has_port() || url->port().empty()) {
    return refused("the destination needs a port, like http://" + std::string(host) + ":8080");
  }
  const std::string_view port = url->port();
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return refused(kShape);
  // Leading zeros do not count: in "08080" the first significant digit is at 1, leaving four. A
  // port of zeros only gives npos. More than five significant digits are refused before
  // std::stoul, which would throw on a number too large for it.
  const std::size_t significant = port.find_first_not_of('0');
  if (significant == std::string_view::npos || port.size() - significant > 5 ||
      std::stoul(std::string(port.substr(significant))) > 65535) {
    return refused("the destination's port " + std::string(port) +
                   " is out of range: it must be from 1 to 65535");
  }
  // Anything else the guard would not take.
  if (!guard::hostPort(dest)) return refused(kShape);

  DestinationCheck check;
  std::string rest(std::string_view(url->encoded_path()));
  if (url->has_query()) rest += "?" + std::string(std::string_view(url->encoded_query()));
  if (url->has_fragment()) {
    rest += "#" + std::string(std::string_view(url->encoded_fragment()));
  }
  // A bare "/" says no more than an empty path, so it brings no warning.
  if (!rest.empty() && rest != "/") {
    check.warning = "the destination's path " + std::string(rest) +
                    " is not used: requests keep their own path (/x reaches /x)";
  }
  return check;
}

std::optional<std::string> checkLabel(std::string_view label) {
  if (label.empty()) return "the label cannot be empty";
  return std::nullopt;
}

std::optional<std::string> checkCredential(std::string_view real, std::string_view scheme) {
  if (real.empty()) return "the real credential cannot be empty";
  if (!core::fitsInHeader(real)) {
    return "the real credential cannot hold a line break (CR or LF) or a NUL byte";
  }
  // The colon may stand anywhere, so ":" alone passes with both parts empty. Other schemes have no
  // such rule.
  if (scheme == store::scheme::kBasic && real.find(':') == std::string_view::npos) {
    return "a basic credential must be a user name and a password joined by a colon "
           "(user:password)";
  }
  return std::nullopt;
}

}  // namespace mwk::cli
