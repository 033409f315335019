#include "platform/https_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/header_text.h"

namespace mwk::platform {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

size_t appendBody(char* bytes, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(bytes, size * count);
  return size * count;
}

// curl's text for a failed exchange, as one line.
std::string errorText(CURLcode code, const char* buffer) {
  std::string text = buffer[0] != '\0' ? buffer : curl_easy_strerror(code);
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The idle limit, kept by curl's progress callback: the exchange ends once no byte has moved
// for `limit` (curl calls back about once a second while nothing moves).
struct IdleWatch {
  CURL* handle;
  std::chrono::milliseconds limit;
  std::chrono::steady_clock::time_point lastMoved = std::chrono::steady_clock::now();
  curl_off_t moved = 0;  // Bytes received and sent so far, headers included.
  bool idle = false;     // The limit ended the exchange.
};

int watchIdle(void* data, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto& watch = *static_cast<IdleWatch*>(data);
  long headers = 0, request = 0;
  curl_easy_getinfo(watch.handle, CURLINFO_HEADER_SIZE, &headers);
  curl_easy_getinfo(watch.handle, CURLINFO_REQUEST_SIZE, &request);
  const curl_off_t moved = received + sent + headers + request;
  const auto now = std::chrono::steady_clock::now();
  if (moved != watch.moved) {
    watch.moved = moved;
    watch.lastMoved = now;
  } else if (now - watch.lastMoved >= watch.limit) {
    watch.idle = true;
    return 1;  // Aborts the exchange.
  }
  return 0;
}

// "30 seconds", or milliseconds for a limit that is not whole seconds.
std::string spoken(std::chrono::milliseconds limit) {
  return limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " seconds"
                                   : std::to_string(limit.count()) + " milliseconds";
}

HttpsOutcome failed(std::string text, bool timedOut = false) {
  HttpsOutcome outcome;
  outcome.failure = std::move(text);
  outcome.timedOut = timedOut;
  return outcome;
}

}  // namespace

CurlTransport::CurlTransport(std::chrono::milliseconds idleLimit) : idleLimit_(idleLimit) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpsOutcome CurlTransport::send(const HttpsRequest& request, std::chrono::milliseconds ceiling) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return failed(curl_easy_strerror(CURLE_FAILED_INIT));
  CURL* handle = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (head == nullptr) return false;
    static_cast<void>(headers.release());  // The old list is the head of the new one now.
    headers.reset(head);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (!core::fitsInHeader(name) || !core::fitsInHeader(value)) {
      return failed(curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT));
    }
    std::string line = name;
    line.append(": ").append(value);
    if (!addHeader(line)) return failed(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  }
  // No "Expect: 100-continue" round trip before a body.
  if (!addHeader("Expect:")) return failed(curl_easy_strerror(CURLE_OUT_OF_MEMORY));

  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::string data;
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
  IdleWatch watch{handle, idleLimit_};
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idleLimit_.count()));
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, watchIdle);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &watch);
  // 0 would mean no limit at all.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, std::max<long>(ceiling.count(), 1));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &data);

  if (request.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // A GET carries no body whatever it is given; a POST or PUT without one says so with
  // "Content-Length: 0", as servers may refuse or wait for a body of unknown length.
  const std::string* body = request.method != "GET" && request.body ? &*request.body : nullptr;
  static const std::string kEmpty;
  if (body == nullptr && (request.method == "POST" || request.method == "PUT")) body = &kEmpty;
  if (body != nullptr) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->data());
  }

  auto start = std::chrono::steady_clock::now();
  CURLcode code = curl_easy_perform(handle);
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (code == CURLE_ABORTED_BY_CALLBACK && watch.idle) {
    return failed("nothing received for " + spoken(idleLimit_));
  }
  if (code != CURLE_OK) {
    // curl times on its own monotonic clock, which may run a little apart from ours: a
    // time-out within 5% of the ceiling is the ceiling's (the idle limits end far earlier).
    bool ceilingEnded = code == CURLE_OPERATION_TIMEDOUT && elapsed >= ceiling - ceiling / 20;
    return failed(errorText(code, errorBuffer), ceilingEnded);
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  HttpsOutcome outcome;
  outcome.status = static_cast<int>(status);
  outcome.data = std::move(data);
  return outcome;
}

}  // namespace mwk::platform
