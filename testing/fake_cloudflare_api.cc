#include "testing/fake_cloudflare_api.h"

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string_view>

namespace mwk::testing {
namespace {

using nlohmann::json;

// The prefix is part of base() and is cut off again in serve(), so recorded paths, fault prefixes
// and routes are all written without it.
constexpr std::string_view kPrefix = "/client/v4";

// The empty lists are spelled json::array() because a bare {} would become null here, not [].
json envelope(json result) {
  return json{{"success", true},
              {"errors", json::array()},
              {"messages", json::array()},
              {"result", std::move(result)}};
}

// The failure counterpart of envelope(), already dumped to text because its callers put it
// straight into an answer or a fault; result is an explicit null.
std::string errorsBody(const std::vector<std::pair<int, std::string>>& errors) {
  json list = json::array();
  for (const auto& [code, message] : errors) list.push_back({{"code", code}, {"message", message}});
  return json{{"success", false},
              {"errors", std::move(list)},
              {"messages", json::array()},
              {"result", nullptr}}
      .dump();
}

// -1 marks a character that is no hex digit; percentDecode() tests for it before it combines two
// digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as a query value is read; "+" stays a plus.
std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the percent sign; otherwise the sign is copied as it
    // stands, so "a%2" and "%zz" come through unchanged. "%2e" gives 2 * 16 + 14 = 46, a dot.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Splits at "&" first and decodes afterwards, so an escaped "&" or "=" stays inside its name or
// value. Only the first "=" separates: "a=b=c" gives a -> "b=c". Empty pairs are skipped, and a
// name without "=" gets an empty value.
std::multimap<std::string, std::string> parseQuery(std::string_view query) {
  std::multimap<std::string, std::string> params;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      params.emplace(percentDecode(pair), "");
    } else {
      params.emplace(percentDecode(pair.substr(0, eq)), percentDecode(pair.substr(eq + 1)));
    }
  }
  return params;
}

// Keeps an absent parameter (nullopt) apart from an empty one, since an empty name filter still
// filters.
std::optional<std::string> param(const std::multimap<std::string, std::string>& params,
                                 const std::string& name) {
  const auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

// Returns the fallback for anything but a number from 1 to 999999. The limit of six digits keeps
// the sum, and the products zonesList() forms from it, far from overflow; never returning 0 keeps
// its page - 1 and the division in resultInfo() valid.
std::size_t positiveNumber(const std::optional<std::string>& text, std::size_t fallback) {
  if (!text || text->empty() || text->size() > 6) return fallback;
  std::size_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value == 0 ? fallback : value;
}

// "/zones/z1/dns_records" gives {"zones", "z1", "dns_records"}. Each piece is decoded after the
// split, so an escaped slash stays within its segment. A trailing slash adds an empty last
// segment, so "/zones/" has two.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path.front() == '/') path.remove_prefix(1);
    const auto slash = path.find('/');
    out.push_back(percentDecode(path.substr(0, slash)));
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
  }
  return out;
}

// The page count is rounded up: 41 entries at 20 a page give (41 + 19) / 20 = 3. perPage must not
// be 0.
json resultInfo(std::size_t page, std::size_t perPage, std::size_t count, std::size_t total) {
  return {{"page", page},
          {"per_page", perPage},
          {"count", count},
          {"total_count", total},
          {"total_pages", total == 0 ? 0 : (total + perPage - 1) / perPage}};
}

// Formats one int into at most 63 characters; snprintf cuts off longer text. The id and token
// formats passed in below need 36 at most while the number fits its padding.
std::string numbered(const char* format, int n) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, n);
  return buffer;
}

// Includes the token, so creating and fetching a tunnel both reveal it; the delete route takes it
// out again. remote_config is true only when configSrc is "cloudflare".
json tunnelJson(const FakeCloudflareApi::Tunnel& tunnel) {
  return {{"id", tunnel.id},
          {"account_tag", tunnel.accountId},
          {"name", tunnel.name},
          {"created_at", "2024-01-01T00:00:00Z"},
          {"deleted_at", nullptr},
          {"connections", json::array()},
          {"conns_active_at", nullptr},
          {"status", "inactive"},
          {"remote_config", tunnel.configSrc == "cloudflare"},
          {"tun_type", "cfd_tunnel"},
          {"token", tunnel.token}};
}

// The caller looks up the zone name, because a record stores just the zone's id. An empty comment
// is reported as null, not as "".
json recordJson(const FakeCloudflareApi::DnsRecord& record, const std::string& zoneName) {
  return {{"id", record.id},
          {"zone_id", record.zoneId},
          {"zone_name", zoneName},
          {"name", record.name},
          {"type", record.type},
          {"content", record.content},
          {"proxiable", true},
          {"proxied", record.proxied},
          {"ttl", 1},
          {"comment", record.comment.empty() ? json(nullptr) : json(record.comment)},
          {"tags", json::array()},
          {"created_on", "2024-01-01T00:00:00Z"},
          {"modified_on", "2024-01-01T00:00:00Z"}};
}

}  // namespace

// A body that is not JSON gives a discarded value instead of an exception, so a test can check
// is_discarded().
nlohmann::json FakeCloudflareApi::Request::json() const {
  return nlohmann::json::parse(body, nullptr, false);
}

// Faults.

FakeCloudflareApi::Fault FakeCloudflareApi::Fault::refuse(
    const std::vector<std::pair<int, std::string>>& errors, int status) {
  return raw(status, errorsBody(errors));
}

// An error page in the style of a proxy, for clients that expect JSON. The wording stays "Bad
// Gateway" whatever status is passed.
FakeCloudflareApi::Fault FakeCloudflareApi::Fault::html(int status) {
  return raw(status,
             "<html>\r\n<head><title>" + std::to_string(status) +
                 " Bad Gateway</title></head>\r\n<body>\r\n<center><h1>" + std::to_string(status) +
                 " Bad Gateway</h1></center>\r\n</body>\r\n</html>\r\n",
             "text/html");
}

// With body and content type both empty, serve() sets no content at all.
FakeCloudflareApi::Fault FakeCloudflareApi::Fault::empty(int status) { return raw(status, "", ""); }

// Valid JSON whose top level is an array, so a client that looks for an object's keys finds none.
FakeCloudflareApi::Fault FakeCloudflareApi::Fault::jsonList(int status) {
  return raw(status, R"([{"success":true,"result":null}])");
}

// Here the "result" key is absent, unlike result(nullptr), where it is present and null.
FakeCloudflareApi::Fault FakeCloudflareApi::Fault::noResult(int status) {
  return raw(status, R"({"success":true,"errors":[],"messages":[]})");
}

FakeCloudflareApi::Fault FakeCloudflareApi::Fault::result(const nlohmann::json& result,
                                                          int status) {
  return raw(status, envelope(result).dump());
}

// Sets neither a delay nor a match; on() and after() add those. Because it sets a status, serve()
// sends this answer in place of the real one and the account's state stays untouched.
FakeCloudflareApi::Fault FakeCloudflareApi::Fault::raw(int status, std::string body,
                                                       std::string contentType) {
  Fault fault;
  fault.status = status;
  fault.body = std::move(body);
  fault.contentType = std::move(contentType);
  return fault;
}

// Sets no status, so once the delay is over the request is still handled normally, with its
// effects on the state.
FakeCloudflareApi::Fault FakeCloudflareApi::Fault::late(std::chrono::milliseconds delay) {
  Fault fault;
  fault.delay = delay;
  return fault;
}

// Returns a copy limited to requests whose "METHOD /path" line starts with the prefix. "GET
// /zones" fits "GET /zones?name=a.com" and also "GET /zones/z1/dns_records"; an empty prefix fits
// every request.
FakeCloudflareApi::Fault FakeCloudflareApi::Fault::on(std::string prefix) const {
  Fault fault = *this;
  fault.match = std::move(prefix);
  return fault;
}

FakeCloudflareApi::Fault FakeCloudflareApi::Fault::after(std::chrono::milliseconds wait) const {
  Fault fault = *this;
  fault.delay = wait;
  return fault;
}

// Server.

FakeCloudflareApi::FakeCloudflareApi() : server_(std::make_unique<httplib::Server>()) {
  // A delayed answer occupies its worker for the whole wait, so there are enough workers to serve
  // other connections meanwhile. The server takes ownership of the pool.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  server_->set_keep_alive_timeout(1);
  server_->set_read_timeout(5);
  const auto handler = [this](const httplib::Request& in, httplib::Response& out) {
    serve(in, out);
  };
  // Each method's pattern takes every path, so requests to unknown routes are recorded and can be
  // hit by a fault too; the real routing is done in handle().
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Patch(".*", handler);
  // The system picks a free port, so several fakes can run side by side; base() reports the one
  // chosen.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake cloudflare api: could not bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket listens already; wait for the loop only so that stop() cannot come first.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: stopping_ is set under the lock and announced first, which wakes handlers
// sleeping in a delay. Otherwise the join would have to wait until those delays ran out.
FakeCloudflareApi::~FakeCloudflareApi() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeCloudflareApi::base() const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(kPrefix);
}

void FakeCloudflareApi::serve(const httplib::Request& in, httplib::Response& out) {
  Request request;
  request.method = in.method;
  request.target = in.target;
  // The query stays in the path: "/client/v4/zones?name=a" is recorded as "/zones?name=a". A
  // target without the prefix is kept whole.
  request.path = std::string_view(in.target).starts_with(kPrefix) ? in.target.substr(kPrefix.size())
                                                                  : in.target;
  request.authorization = in.get_header_value("Authorization");
  request.contentType = in.get_header_value("Content-Type");
  request.body = in.body;
  // Judged by the headers, so a request that sends an explicitly empty body differs from one that
  // sends none.
  request.hadBody = in.has_header("Content-Length") || in.has_header("Transfer-Encoding");

  // The request is recorded before any delay or answer, so waitForRequests() can return while the
  // client is still waiting for its reply.
  std::unique_lock lock(mutex_);
  requests_.push_back(request);
  changed_.notify_all();
  std::optional<Fault> fault;
  const std::string line = request.method + " " + request.path;
  // The oldest fault that fits is used, once; those that do not fit stay queued for later
  // requests. Erasing invalidates the iterator, so the loop must end there.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (std::string_view(line).starts_with(it->match)) {
      fault = std::move(*it);
      faults_.erase(it);
      break;
    }
  }
  // The wait releases the lock, so other requests and the test's own calls go on during the delay.
  // New arrivals also signal changed_, but the predicate lets only shutdown end the wait early.
  if (fault && fault->delay.count() > 0) {
    changed_.wait_for(lock, fault->delay, [this] { return stopping_; });
  }
  Answer answer;
  if (fault && fault->status) {
    answer = Answer{*fault->status, fault->body, fault->contentType};
  } else if (!std::string_view(in.target).starts_with(std::string(kPrefix) + "/")) {
    answer = Answer{400, errorsBody({{7000, "No route for that URI"}})};
  } else {
    answer = handle(request.method, request.path, request.authorization, request.body);
  }
  // The answer is a complete copy by now, so the response can be filled in without the lock.
  lock.unlock();
  out.status = answer.status;
  if (!answer.body.empty() || !answer.contentType.empty()) {
    out.set_content(answer.body, answer.contentType.c_str());
  }
}

// Called with mutex_ held. The path still carries its query, which is split off here; without a
// "?" the npos makes substr take the whole path.
FakeCloudflareApi::Answer FakeCloudflareApi::handle(const std::string& method,
                                                    const std::string& path,
                                                    const std::string& authorization,
                                                    const std::string& body) {
  const auto question = path.find('?');
  const std::string query = question == std::string::npos ? "" : path.substr(question + 1);
  const std::vector<std::string> parts = segments(std::string_view(path).substr(0, question));
  const auto noRoute = [&] { return Answer{400, errorsBody({{7000, "No route for that URI"}})}; };

  // The tests run in this order because substr(7), which skips "Bearer ", would throw on a shorter
  // header.
  const bool authorized =
      authorization.starts_with("Bearer ") &&
      std::find(tokens_.begin(), tokens_.end(), authorization.substr(7)) != tokens_.end();

  // Handled before the general token check because a bad token gets 401 with code 1000 here, but
  // 403 with code 10000 on the other routes.
  if (parts == std::vector<std::string>{"user", "tokens", "verify"}) {
    if (method != "GET") return noRoute();
    if (!authorized) return Answer{401, errorsBody({{1000, "Invalid API Token"}})};
    json answer = envelope({{"id", "0123456789abcdef0123456789abcdef"},
                            {"status", "active"},
                            {"not_before", nullptr},
                            {"expires_on", nullptr}});
    answer["messages"] = json::array(
        {{{"code", 10000}, {"message", "This API Token is valid and active"}, {"type", nullptr}}});
    return Answer{200, answer.dump()};
  }
  if (!authorized) return Answer{403, errorsBody({{10000, "Authentication error"}})};

  if (parts.size() == 1 && parts[0] == "zones") {
    if (method != "GET") return noRoute();
    return zonesList(query);
  }
  if (parts.size() >= 3 && parts[0] == "zones" && parts[2] == "dns_records") {
    return dnsRecords(method, parts[1], parts.size() > 3 ? parts[3] : "", query, body);
  }
  if (parts.size() >= 3 && parts[0] == "accounts" && parts[2] == "cfd_tunnel") {
    std::string rest;
    // Joins what follows cfd_tunnel again: the segments t1 and configurations become
    // "t1/configurations", and a bare collection path leaves rest empty.
    for (std::size_t i = 3; i < parts.size(); ++i) rest += (i > 3 ? "/" : "") + parts[i];
    return tunnels(method, parts[1], rest, body);
  }
  return noRoute();
}

FakeCloudflareApi::Answer FakeCloudflareApi::zonesList(const std::string& query) {
  const auto params = parseQuery(query);
  const auto name = param(params, "name");
  // The page size is 20 by default and 50 at most: per_page=100 gives 50, per_page=0 gives 20.
  const std::size_t perPage =
      std::min<std::size_t>(positiveNumber(param(params, "per_page"), 20), 50);
  const std::size_t page = positiveNumber(param(params, "page"), 1);
  std::vector<const Zone*> matching;
  for (const Zone& zone : zones_) {
    if (!name || zone.name == *name) matching.push_back(&zone);
  }
  json list = json::array();
  // With five matches, per_page=2 and page=2, i runs over 2 and 3, so count is 2 and total_count
  // 5. A page past the end gives an empty list, not an error.
  for (std::size_t i = (page - 1) * perPage; i < matching.size() && i < page * perPage; ++i) {
    const Zone& zone = *matching[i];
    list.push_back({{"id", zone.id},
                    {"name", zone.name},
                    {"status", "active"},
                    {"paused", false},
                    {"type", "full"},
                    {"account", {{"id", zone.accountId}, {"name", "Account " + zone.accountId}}}});
  }
  // Taken before the list is moved into the envelope.
  const std::size_t count = list.size();
  json answer = envelope(std::move(list));
  answer["result_info"] = resultInfo(page, perPage, count, matching.size());
  return Answer{200, answer.dump()};
}

// Called with mutex_ held. An empty recordId means the collection, which can be listed or added
// to; otherwise a single record is fetched or deleted.
FakeCloudflareApi::Answer FakeCloudflareApi::dnsRecords(const std::string& method,
                                                        const std::string& zoneId,
                                                        const std::string& recordId,
                                                        const std::string& query,
                                                        const std::string& body) {
  const auto zone =
      std::find_if(zones_.begin(), zones_.end(), [&](const Zone& z) { return z.id == zoneId; });
  if (zone == zones_.end()) {
    return Answer{404, errorsBody({{7003, "Could not route to /zones/" + zoneId +
                                              "/dns_records, perhaps your object identifier is "
                                              "invalid?"}})};
  }
  if (recordId.empty() && method == "GET") {
    const auto params = parseQuery(query);
    const auto name = param(params, "name");
    const auto type = param(params, "type");
    json list = json::array();
    for (const DnsRecord& record : records_) {
      if (record.zoneId != zoneId) continue;
      if (name && record.name != *name) continue;
      if (type && record.type != *type) continue;
      list.push_back(recordJson(record, zone->name));
    }
    const std::size_t count = list.size();
    json answer = envelope(std::move(list));
    // The listing is not paged: every match is returned at once and described as page 1.
    answer["result_info"] = resultInfo(1, 100, count, count);
    return Answer{200, answer.dump()};
  }
  if (recordId.empty() && method == "POST") {
    const json request = json::parse(body, nullptr, false);
    // Unparsable text gives a discarded value, which is no object, so it is refused here too.
    // contains() must come before each lookup, because operator[] on a const object requires the
    // key to exist.
    if (!request.is_object() || !request.contains("type") || !request["type"].is_string() ||
        !request.contains("name") || !request["name"].is_string() || !request.contains("content") ||
        !request["content"].is_string()) {
      return Answer{400, errorsBody({{9000, "DNS name is invalid."}})};
    }
    DnsRecord record;
    record.zoneId = zoneId;
    record.type = request["type"];
    record.name = request["name"];
    record.content = request["content"];
    // Only a JSON true counts; a missing key or the string "true" leaves the record unproxied.
    record.proxied = request.contains("proxied") && request["proxied"] == true;
    if (request.contains("comment") && request["comment"].is_string()) {
      record.comment = request["comment"];
    }
    // Names are unique per zone whatever the type, so an A record blocks a CNAME of the same name.
    // addRecord() skips this check.
    for (const DnsRecord& other : records_) {
      if (other.zoneId == zoneId && other.name == record.name) {
        return Answer{
            400,
            errorsBody({{81053, "An A, AAAA, or CNAME record with that host already exists."}})};
      }
    }
    // Numbered only after the checks, so a refused request uses up no id. With nextRecord_ at 1
    // the id is 100001 in hex, padded with zeros to 32 digits.
    record.id = numbered("%032x", 0x100000 + nextRecord_++);
    records_.push_back(record);
    return Answer{200, envelope(recordJson(record, zone->name)).dump()};
  }
  if (!recordId.empty() && (method == "DELETE" || method == "GET")) {
    const auto it = std::find_if(records_.begin(), records_.end(), [&](const DnsRecord& r) {
      return r.zoneId == zoneId && r.id == recordId;
    });
    if (it == records_.end()) {
      return Answer{404, errorsBody({{81044, "Record does not exist."}})};
    }
    // Built before the erase, which would leave the iterator invalid. A delete reports just the
    // id.
    json result = method == "GET" ? recordJson(*it, zone->name) : json{{"id", it->id}};
    if (method == "DELETE") records_.erase(it);
    return Answer{200, envelope(std::move(result)).dump()};
  }
  return Answer{400, errorsBody({{7000, "No route for that URI"}})};
}

// Called with mutex_ held. rest is what follows cfd_tunnel: empty for the collection, else a
// tunnel id, optionally followed by "/configurations".
FakeCloudflareApi::Answer FakeCloudflareApi::tunnels(const std::string& method,
                                                     const std::string& accountId,
                                                     const std::string& rest,
                                                     const std::string& body) {
  if (std::find(accounts_.begin(), accounts_.end(), accountId) == accounts_.end()) {
    return Answer{404, errorsBody({{7003, "Could not route to /accounts/" + accountId +
                                              "/cfd_tunnel, perhaps your object identifier is "
                                              "invalid?"}})};
  }
  if (rest.empty() && method == "POST") {
    const json request = json::parse(body, nullptr, false);
    if (!request.is_object() || !request.contains("name") || !request["name"].is_string() ||
        request["name"].get<std::string>().empty()) {
      return Answer{400, errorsBody({{1001, "Bad request: tunnel name is required"}})};
    }
    for (const Tunnel& other : tunnels_) {
      if (other.accountId == accountId && other.name == request["name"]) {
        return Answer{409, errorsBody({{1013, "You already have a tunnel with this name."}})};
      }
    }
    Tunnel tunnel;
    // Id and token carry the same number, which makes them easy to pair: 7 gives an id ending in
    // 000000000007 and the token fake-tunnel-token-0007.
    tunnel.id = numbered("6f1d3c2e-0000-4000-8000-%012d", nextTunnel_);
    tunnel.token = numbered("fake-tunnel-token-%04d", nextTunnel_);
    ++nextTunnel_;
    tunnel.accountId = accountId;
    tunnel.name = request["name"];
    if (request.contains("config_src") && request["config_src"].is_string()) {
      tunnel.configSrc = request["config_src"];
    }
    tunnels_.push_back(tunnel);
    return Answer{200, envelope(tunnelJson(tunnel)).dump()};
  }
  const auto slash = rest.find('/');
  const std::string tunnelId = rest.substr(0, slash);
  const std::string tail = slash == std::string::npos ? "" : rest.substr(slash + 1);
  const auto it = std::find_if(tunnels_.begin(), tunnels_.end(), [&](const Tunnel& t) {
    return t.accountId == accountId && t.id == tunnelId;
  });
  // The shape of the path is checked before the lookup result, so an unknown subpath gets 400 even
  // for a tunnel that does not exist. GET on the collection ends here too, as its tunnelId is
  // empty.
  if (tunnelId.empty() || (tail != "" && tail != "configurations")) {
    return Answer{400, errorsBody({{7000, "No route for that URI"}})};
  }
  if (it == tunnels_.end()) return Answer{404, errorsBody({{1003, "Tunnel not found"}})};
  if (tail.empty() && method == "GET") return Answer{200, envelope(tunnelJson(*it)).dump()};
  if (tail.empty() && method == "DELETE") {
    // The reply is a snapshot taken before the tunnel is erased, marked as deleted and without its
    // token.
    json result = tunnelJson(*it);
    result["deleted_at"] = "2024-01-01T00:00:01Z";
    result.erase("token");
    tunnels_.erase(it);
    return Answer{200, envelope(std::move(result)).dump()};
  }
  if (tail == "configurations" && method == "PUT") {
    const json request = json::parse(body, nullptr, false);
    if (!request.is_object() || !request.contains("config") || !request["config"].is_object()) {
      return Answer{400, errorsBody({{1001, "Bad request: config is required"}})};
    }
    // Replaces the whole configuration; nothing of the earlier one is merged in. The version
    // counter is shared by all tunnels, so versions rise but need not be consecutive for one
    // tunnel.
    it->config = request["config"];
    return Answer{200, envelope({{"tunnel_id", it->id},
                                 {"version", nextConfigVersion_++},
                                 {"config", it->config},
                                 {"source", "cloudflare"},
                                 {"created_at", "2024-01-01T00:00:00Z"}})
                           .dump()};
  }
  if (tail == "configurations" && method == "GET") {
    return Answer{
        200,
        envelope({{"tunnel_id", it->id}, {"config", it->config}, {"source", "cloudflare"}}).dump()};
  }
  return Answer{400, errorsBody({{7000, "No route for that URI"}})};
}

// State.

void FakeCloudflareApi::acceptToken(const std::string& token) {
  std::lock_guard lock(mutex_);
  tokens_.push_back(token);
}

// Removes every copy, since acceptToken() may have added the token more than once. Requests
// handled from then on are refused.
void FakeCloudflareApi::revokeToken(const std::string& token) {
  std::lock_guard lock(mutex_);
  std::erase(tokens_, token);
}

void FakeCloudflareApi::addAccount(const std::string& accountId) {
  std::lock_guard lock(mutex_);
  if (std::find(accounts_.begin(), accounts_.end(), accountId) == accounts_.end()) {
    accounts_.push_back(accountId);
  }
}

void FakeCloudflareApi::addZone(const std::string& name, const std::string& zoneId,
                                const std::string& accountId) {
  // addAccount() takes the lock itself, so it must run before this method takes it.
  addAccount(accountId);
  std::lock_guard lock(mutex_);
  zones_.push_back(Zone{zoneId, name, accountId});
}

// Bypasses the API's check for a duplicate name and records no request. The returned copy holds
// the id and token a test needs, and later changes do not reach it; tunnel() gives the current
// state.
FakeCloudflareApi::Tunnel FakeCloudflareApi::addTunnel(const std::string& accountId,
                                                       const std::string& name) {
  addAccount(accountId);
  std::lock_guard lock(mutex_);
  Tunnel tunnel;
  tunnel.id = numbered("6f1d3c2e-0000-4000-8000-%012d", nextTunnel_);
  tunnel.token = numbered("fake-tunnel-token-%04d", nextTunnel_);
  ++nextTunnel_;
  tunnel.accountId = accountId;
  tunnel.name = name;
  tunnel.configSrc = "cloudflare";
  tunnels_.push_back(tunnel);
  return tunnel;
}

// Seeds a record directly, without checking that the zone exists; the record can be reached over
// HTTP only once a zone with that id does.
std::string FakeCloudflareApi::addRecord(const std::string& zoneId, const std::string& type,
                                         const std::string& name, const std::string& content) {
  std::lock_guard lock(mutex_);
  DnsRecord record;
  record.id = numbered("%032x", 0x100000 + nextRecord_++);
  record.zoneId = zoneId;
  record.type = type;
  record.name = name;
  record.content = content;
  records_.push_back(record);
  return record.id;
}

// Like the other getters, returns a copy made under the lock, so a test can go through it while
// server threads change the original.
std::vector<FakeCloudflareApi::Zone> FakeCloudflareApi::zones() const {
  std::lock_guard lock(mutex_);
  return zones_;
}

std::vector<FakeCloudflareApi::Tunnel> FakeCloudflareApi::tunnels() const {
  std::lock_guard lock(mutex_);
  return tunnels_;
}

std::optional<FakeCloudflareApi::Tunnel> FakeCloudflareApi::tunnel(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const Tunnel& t : tunnels_) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

std::vector<FakeCloudflareApi::DnsRecord> FakeCloudflareApi::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::optional<FakeCloudflareApi::DnsRecord> FakeCloudflareApi::record(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const DnsRecord& r : records_) {
    if (r.id == id) return r;
  }
  return std::nullopt;
}

std::vector<FakeCloudflareApi::Request> FakeCloudflareApi::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeCloudflareApi::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::vector<std::string> FakeCloudflareApi::requestLines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (const Request& request : requests_) lines.push_back(request.method + " " + request.path);
  return lines;
}

// Counts the requests recorded since the last clearRequests(), so it returns at once if enough
// have already come. False means the timeout passed first.
bool FakeCloudflareApi::waitForRequests(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Faults queue up and each serves one request, so failing two calls takes two faults.
void FakeCloudflareApi::failNext(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

// Drops only faults still queued; one that a request has already taken, perhaps in the middle of
// its delay, runs to its end.
void FakeCloudflareApi::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

}  // namespace mwk::testing
