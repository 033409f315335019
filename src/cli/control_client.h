#pragma once
// One exchange on the control socket, as a front end makes it: connect, check that the
// service runs as this user or root (SO_PEERCRED) before anything is sent, write one line of
// compact JSON and a line feed, read the reply up to its line feed or the end of the stream.
// Blocking, on the calling thread; safe on any thread (no shared state).
#include <chrono>
#include <string>

namespace mwk::cli {

// How long mwkctl waits for a reply: Cloudflare commands make several calls of up to 35 s.
inline constexpr std::chrono::minutes kReplyTimeout{5};

struct ExchangeResult {
  bool ok = false;
  std::string reply;    // ok: the reply line as received, with its line feed when it had one.
  std::string failure;  // !ok: why there is no reply, one line naming the socket path.
};

// `line` is sent as given followed by one line feed.
ExchangeResult controlExchange(const std::string& socketPath, const std::string& line,
                               std::chrono::milliseconds timeout = kReplyTimeout);

// The text for a connection to `socketPath` that failed with `error` (an errno value), with
// its likely cause.
std::string unreachableText(const std::string& socketPath, int error);

}  // namespace mwk::cli
