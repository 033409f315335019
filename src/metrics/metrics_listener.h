#pragma once
// MetricsListener: a loopback-only HTTP/1.1 listener that answers `GET /metrics` with the
// text that `render` makes, one request per connection. It runs on one thread of its own, away
// from the guard's: a slow or stalled scraper costs only its socket, bounded in size (8 KiB
// of request head) and time (5 s per connection, at most 16 at once).
// Thread-safety: start() and serve() once, from one thread; `render` runs on the listener's
// thread. The destructor stops the thread and closes every connection.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mwk::metrics {

struct ListenAddress {
  std::string host;  // An IPv4 loopback address (127.0.0.0/8) or "::1".
  std::uint16_t port = 0;
};

// "127.0.0.1:9464" or "[::1]:9464": a loopback address, a colon and a port from 1 to 65535.
// Otherwise the reason, as a phrase ("not a loopback address", "no port").
std::variant<ListenAddress, std::string> parseListenAddress(std::string_view text);

class MetricsListener {
 public:
  using Render = std::function<std::string()>;

  MetricsListener(ListenAddress address, Render render);
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Binds and listens; the failure's text when that fails.
  std::optional<std::string> start();
  // Starts answering, on the listener's thread. Call once, after start().
  void serve();
  // The port bound (the one asked for, or the system's choice for port 0). After start().
  std::uint16_t port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mwk::metrics
