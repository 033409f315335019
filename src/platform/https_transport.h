#pragma once
// HttpsTransport: one HTTP exchange at a time, on the calling thread, within a hard ceiling.
// Thread-safety: implementations are safe for concurrent calls from many threads.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mwk::platform {

struct HttpsRequest {
  std::string method;  // "GET", "POST", "PUT" or "DELETE".
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Absent: the request has no body (a POST or PUT then sends "Content-Length: 0"). A GET
  // never carries one.
  std::optional<std::string> body;
};

struct HttpsOutcome {
  int status = 0;                      // 0 when there was no HTTP response.
  std::string data;                    // The body; empty when there was none.
  std::optional<std::string> failure;  // One-line transport error text; absent on an answer.
  bool timedOut = false;               // The ceiling ended the exchange (failure is then set too).
};

// How long an exchange may go without a byte received (or sent) before it fails.
inline constexpr std::chrono::milliseconds kIdleLimit{30'000};

class HttpsTransport {
 public:
  virtual ~HttpsTransport() = default;
  // Sends `request` and waits for the whole answer, at most `ceiling`; an exchange that stays
  // idle for the idle limit fails earlier. Never throws.
  virtual HttpsOutcome send(const HttpsRequest& request, std::chrono::milliseconds ceiling) = 0;
};

// libcurl: one easy handle per exchange, TLS peer and host verification on, no redirects
// followed, no signals, no output of its own.
class CurlTransport final : public HttpsTransport {
 public:
  explicit CurlTransport(std::chrono::milliseconds idleLimit = kIdleLimit);
  HttpsOutcome send(const HttpsRequest& request, std::chrono::milliseconds ceiling) override;

 private:
  std::chrono::milliseconds idleLimit_;
};

}  // namespace mwk::platform
