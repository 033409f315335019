#pragma once
// FakeCloudflareApi: an in-process HTTP server on 127.0.0.1 (a free port) that stands for the
// Cloudflare API v4 under "/client/v4", with its state in memory (accepted tokens, zones,
// tunnels, DNS records), a log of every request and scripted faults. Envelopes are the API's:
// {"success":true,"errors":[],"messages":[],"result":...} or success false with errors
// [{"code","message"}]. Every request without "Authorization: Bearer <accepted token>" gets 403
// and error 10000 "Authentication error" (GET /user/tokens/verify: 401 and 1000 "Invalid API
// Token").
// Thread-safety: every method is safe for concurrent use; requests are answered on the server's
// own threads (up to 16 at a time). The destructor wakes late answers and stops the server.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace mwk::testing {

class FakeCloudflareApi {
 public:
  // One request as received.
  struct Request {
    std::string method;         // "GET", "POST", "PUT", "DELETE", ...
    std::string target;         // Path and query as received, still encoded:
                                // "/client/v4/zones?name=a%20b".
    std::string path;           // `target` without the "/client/v4" prefix: "/zones?name=a%20b".
    std::string authorization;  // The "Authorization" header; empty when absent.
    std::string contentType;    // The "Content-Type" header; empty when absent.
    std::string body;
    bool hadBody = false;  // The request announced a body (Content-Length or chunked).

    // `body` read as JSON (discarded when it is not JSON).
    nlohmann::json json() const;
  };

  struct Zone {
    std::string id, name, accountId;
  };
  struct Tunnel {
    std::string id, accountId, name, token;
    std::string configSrc;  // "config_src" of the creation body.
    nlohmann::json config;  // The "config" member of the last PUT .../configurations; null before.
  };
  struct DnsRecord {
    std::string id, zoneId, type, name, content;
    bool proxied = false;
    std::string comment;
  };

  // A scripted answer for the next request that matches. Without an answer of its own the
  // request is handled as usual (after `delay`); with one, nothing in the state changes.
  struct Fault {
    std::string match;  // Prefix of "METHOD " + `Request::path`, e.g. "GET /zones?name=",
                        // "DELETE /accounts/"; empty: any request.
    std::chrono::milliseconds delay{0};
    std::optional<int> status;  // Set: answer with status, body and content type.
    std::string body;
    std::string contentType = "application/json";

    // success false with these errors (code, message).
    static Fault refuse(const std::vector<std::pair<int, std::string>>& errors, int status = 400);
    static Fault html(int status = 502);      // An HTML error page.
    static Fault empty(int status = 204);     // No body at all.
    static Fault jsonList(int status = 200);  // A JSON list instead of an object.
    static Fault noResult(int status = 200);  // success true without a "result" member.
    static Fault result(const nlohmann::json& result, int status = 200);  // success true, result.
    static Fault raw(int status, std::string body, std::string contentType = "application/json");
    // Answers as usual, `delay` late (woken early only by the destructor).
    static Fault late(std::chrono::milliseconds delay);

    // The same fault for requests whose "METHOD path" begins with `prefix` only.
    Fault on(std::string prefix) const;
    // The same fault answered `wait` late.
    Fault after(std::chrono::milliseconds wait) const;
  };

  FakeCloudflareApi();  // Binds a free port and starts serving; throws std::runtime_error.
  ~FakeCloudflareApi();
  FakeCloudflareApi(const FakeCloudflareApi&) = delete;
  FakeCloudflareApi& operator=(const FakeCloudflareApi&) = delete;

  // "http://127.0.0.1:PORT/client/v4".
  std::string base() const;
  int port() const { return port_; }

  // State.
  void acceptToken(const std::string& token);
  void revokeToken(const std::string& token);
  void addAccount(const std::string& accountId);
  // Zones are listed in the order they were added; the account is added too.
  void addZone(const std::string& name, const std::string& zoneId, const std::string& accountId);
  // A tunnel that exists already; returns it (id and token made up).
  Tunnel addTunnel(const std::string& accountId, const std::string& name);
  // A DNS record that exists already; returns its id.
  std::string addRecord(const std::string& zoneId, const std::string& type, const std::string& name,
                        const std::string& content);

  std::vector<Zone> zones() const;
  std::vector<Tunnel> tunnels() const;  // Live tunnels, in creation order.
  std::optional<Tunnel> tunnel(const std::string& id) const;
  std::vector<DnsRecord> records() const;  // In creation order.
  std::optional<DnsRecord> record(const std::string& id) const;

  // Requests, in the order they arrived (recorded before any delay).
  std::vector<Request> requests() const;
  void clearRequests();
  // "METHOD path" of every request, e.g. "GET /zones?per_page=50".
  std::vector<std::string> requestLines() const;
  // Waits until at least `count` requests have arrived; false on time-out.
  bool waitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Faults are queued; each is used up by the first request that matches it.
  void failNext(Fault fault);
  void clearFaults();

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
  };

  void serve(const httplib::Request& in, httplib::Response& out);
  Answer handle(const std::string& method, const std::string& path,
                const std::string& authorization, const std::string& body);  // REQUIRES: mutex_.
  Answer zonesList(const std::string& query);                                // REQUIRES: mutex_.
  Answer dnsRecords(const std::string& method, const std::string& zoneId, const std::string& rest,
                    const std::string& query,
                    const std::string& body);  // REQUIRES: mutex_.
  Answer tunnels(const std::string& method, const std::string& accountId, const std::string& rest,
                 const std::string& body);  // REQUIRES: mutex_.

  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Guarded by mutex_.
  bool stopping_ = false;
  std::vector<std::string> tokens_;
  std::vector<std::string> accounts_;
  std::vector<Zone> zones_;
  std::vector<Tunnel> tunnels_;
  std::vector<DnsRecord> records_;
  std::vector<Request> requests_;
  std::deque<Fault> faults_;
  int nextTunnel_ = 1, nextRecord_ = 1, nextConfigVersion_ = 1;
};

}  // namespace mwk::testing
