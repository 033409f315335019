#pragma once
// UnixServer: a Unix-domain stream socket server with one request and one reply per
// connection. Bytes are read until `complete` says the request is whole; `reply` computes the
// answer, which is written as the only answer before the connection is closed.
// Every connection takes one path: read what has arrived, answer once the request is whole,
// write what fits, close. `acceptThreads` threads accept connections and take each as far as it
// goes without waiting (a proxy writes its head at once, so most are answered right there). A
// connection that must wait, for more bytes or for room for its answer, waits in an epoll set
// watched by one thread of the server's own, costing its descriptor and its bytes, and goes on
// along the same path on that thread once it can; so no slow peer holds a thread up. `reply`
// may run concurrently with itself: on `replyExecutor` when one is given, else inline.
// Thread-safety: fields are fixed after start(). The executor must outlive the server; the
// destructor stops and joins the server's threads and closes the connections still waiting.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mwk::core {

inline constexpr std::size_t kMaxRead = 16384;
inline constexpr std::size_t kMaxIncomplete = 65536;

// Who besides the service's own user may use the socket file: `owner` is given the file (mode
// 0600), `group` gets it with mode 0660.
struct SocketAccess {
  std::optional<std::uint32_t> owner;
  std::optional<std::uint32_t> group;
};

class UnixServer {
 public:
  // True once `buffer` is a whole request; its first `scanned` bytes were already seen not to
  // complete it, so an implementation need only look at the rest (and a few bytes before).
  using Complete = std::function<bool(std::string_view buffer, std::size_t scanned)>;
  using Reply = std::function<std::string(std::string_view request)>;
  // Runs a task somewhere other than the server's threads (for replies that may block).
  using Executor = std::function<void(std::function<void()>)>;
  // Told, on the thread that sent it, how long an answered connection took from its accept
  // to the last byte of its answer. Must be quick and safe on any thread.
  using Answered = std::function<void(std::chrono::steady_clock::duration)>;

  UnixServer(std::string path, SocketAccess access, Complete complete, Reply reply,
             Executor replyExecutor = nullptr, std::size_t acceptThreads = 2);
  ~UnixServer();
  UnixServer(const UnixServer&) = delete;
  UnixServer& operator=(const UnixServer&) = delete;

  // Removes any file at path, binds and listens. The socket file is made with its final mode
  // and, before anything else happens in its directory, given to its owner and group through a
  // descriptor of that directory, never by a path a link could redirect. The failure's text
  // when that fails (a socket file that is no longer the one bound is not touched); a failed
  // change of owner is ignored. Sets the process's umask for the moment of bind: call before
  // other threads make files.
  std::optional<std::string> start();
  // Sets what is told of every answer sent in full. Call before start().
  void onAnswered(Answered answered) { answered_ = std::move(answered); }
  // Notes "ready on " + path and starts accepting connections. Call once, after start(). A
  // later listener failure is fatal: "listener failed on " + path + ": " + text, exit status
  // 1; a passing shortage (out of descriptors or memory, an aborted connection) only pauses
  // accepting for 50 ms.
  void serve();

  const std::string& path() const { return path_; }

 private:
  struct Listener;
  // Gives the socket file `name` in the directory `parent` to its owner and group.
  std::optional<std::string> handOver(int parent, const std::string& name) const;
  std::string path_;
  SocketAccess access_;
  Complete complete_;
  Reply reply_;
  Executor replyExecutor_;
  Answered answered_;
  std::size_t acceptThreads_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace mwk::core
