#include "core/unix_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/descriptor.h"
#include "core/note.h"
#include "core/paths.h"

namespace mwk::core {

namespace {

// Accept errors that concern one connection or a passing shortage of resources: wait
// briefly and accept again instead of failing the listener.
bool isPassingAcceptError(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// One connection on its way: reading its request, or writing its answer. Closes its
// descriptor when it goes.
struct Exchange {
  explicit Exchange(int socket) : fd(socket) {}
  Exchange(Exchange&& other) noexcept
      : fd(std::exchange(other.fd, -1)),
        answered(other.answered),
        bytes(std::move(other.bytes)),
        done(other.done),
        accepted(other.accepted) {}
  Exchange& operator=(Exchange&&) = delete;
  ~Exchange() {
    if (fd >= 0) ::close(fd);
  }

  int fd;
  // Before the answer: the request so far, whose first `done` bytes are known not to complete
  // it. Then: the answer, whose first `done` bytes are written.
  bool answered = false;
  std::string bytes;
  std::size_t done = 0;
  std::chrono::steady_clock::time_point accepted;  // Kept only when answers are timed.
  // Links in the list of waiting exchanges.
  Exchange* previous = nullptr;
  Exchange* next = nullptr;
};

// What an exchange waits for once it has gone as far as it can.
enum class Wait { kNothing, kReadable, kWritable, kReply };

// The connections of one server: the path each takes, and the epoll set where those that
// must wait do so, watched by a thread of its own. A waiting connection costs its descriptor
// and its bytes, nothing more; after a burst of them, the memory they held is handed back to
// the system. Shared with the tasks handed to the executor, which may outlive the server.
// Thread-safety: take() and the executor's tasks may run on any thread; stop() once.
class Connections : public std::enable_shared_from_this<Connections> {
 public:
  Connections(std::string path, UnixServer::Complete complete, UnixServer::Reply reply,
              UnixServer::Executor replyExecutor, UnixServer::Answered answered)
      : path_(std::move(path)),
        complete_(std::move(complete)),
        reply_(std::move(reply)),
        replyExecutor_(std::move(replyExecutor)),
        answered_(std::move(answered)),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;  // The wake-up: stop.
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
  }
  ~Connections() {
    ::close(wake_);
    ::close(epoll_);
  }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  const std::string& path() const { return path_; }

  // Starts the thread that watches the waiting connections.
  void startWatching() {
    watcher_ = std::thread([this] { watch(); });
  }

  // A new connection: taken as far as it goes at once; kept only when it must wait.
  void take(int fd) {
    Exchange exchange(fd);
    if (answered_) exchange.accepted = std::chrono::steady_clock::now();
    const Wait wait = step(exchange);
    if (wait != Wait::kNothing) park(std::make_unique<Exchange>(std::move(exchange)), wait);
  }

  // Ends the watching thread and closes every waiting connection; connections handed to the
  // executor are closed when they would wait again.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    if (watcher_.joinable()) watcher_.join();
    std::lock_guard lock(mutex_);
    while (first_ != nullptr) {
      Exchange* waiting = first_;
      first_ = waiting->next;
      delete waiting;
    }
  }

 private:
  // A burst of at least this many waiting connections leaves memory worth handing back once
  // nearly all of them have gone.
  static constexpr std::size_t kBurst = 256;

  // The one path of every connection: reads what has arrived, answers a whole request, writes
  // what fits and closes. Returns what the exchange waits for, if anything.
  Wait step(Exchange& exchange) const {
    if (!exchange.answered) {
      std::array<char, kMaxRead> chunk;
      std::string_view request;
      for (;;) {
        const ssize_t n = ::recv(exchange.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Wait::kReadable;
        const std::size_t got = static_cast<std::size_t>(n > 0 ? n : 0);
        // A request that arrives in one read is looked at where it landed, never copied.
        if (exchange.bytes.empty()) {
          request = std::string_view(chunk.data(), got);
        } else {
          exchange.bytes.append(chunk.data(), got);
          request = exchange.bytes;
        }
        // A request made whole by the last read is answered even when the read also reported
        // the end of the stream or an error.
        if (complete_(request, exchange.done)) break;
        if (n <= 0 || request.size() > kMaxIncomplete) return Wait::kNothing;
        if (exchange.bytes.empty()) exchange.bytes.assign(request);
        exchange.done = request.size();
      }
      if (replyExecutor_) {
        if (exchange.bytes.empty()) exchange.bytes.assign(request);
        return Wait::kReply;
      }
      answer(exchange, reply_(request));
    }
    while (exchange.done < exchange.bytes.size()) {
      const ssize_t n = ::send(exchange.fd, exchange.bytes.data() + exchange.done,
                               exchange.bytes.size() - exchange.done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        exchange.done += static_cast<std::size_t>(n);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Wait::kWritable;
      } else if (errno != EINTR) {
        return Wait::kNothing;  // The peer is gone: nothing more to do than close.
      }
    }
    if (answered_) answered_(std::chrono::steady_clock::now() - exchange.accepted);
    return Wait::kNothing;
  }

  static void answer(Exchange& exchange, std::string bytes) {
    exchange.answered = true;
    exchange.bytes = std::move(bytes);
    exchange.done = 0;
  }

  // Takes a kept exchange on along the path, and keeps it again if it must wait.
  void advance(std::unique_ptr<Exchange> exchange) {
    const Wait wait = step(*exchange);
    if (wait != Wait::kNothing) park(std::move(exchange), wait);
  }

  // Leaves `exchange` to wait for `wait`: the reply on the executor, or its socket in the
  // epoll set.
  void park(std::unique_ptr<Exchange> exchange, Wait wait) {
    if (wait == Wait::kReply) {
      auto held = std::make_shared<std::unique_ptr<Exchange>>(std::move(exchange));
      replyExecutor_([self = shared_from_this(), held] {
        std::unique_ptr<Exchange> owned = std::move(*held);
        answer(*owned, self->reply_(owned->bytes));
        self->advance(std::move(owned));
      });
      return;
    }
    Exchange* waiting = exchange.release();
    {
      std::lock_guard lock(mutex_);
      if (stopped_) {
        delete waiting;
        return;
      }
      waiting->previous = nullptr;
      waiting->next = first_;
      if (first_ != nullptr) first_->previous = waiting;
      first_ = waiting;
      peak_ = std::max(peak_, ++count_);
    }
    epoll_event event{};
    event.events = wait == Wait::kReadable ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
    event.data.ptr = waiting;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, waiting->fd, &event) != 0) {
      leave(waiting);  // And closed: it cannot wait.
    }
  }

  // The watching thread: each waiting connection that can go on does so, here.
  void watch() {
    std::array<epoll_event, 64> events;
    for (;;) {
      const int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) return;
      for (int i = 0; i < count; ++i) {
        auto* waiting = static_cast<Exchange*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (waiting == nullptr) return;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, waiting->fd, nullptr);
        advance(leave(waiting));
      }
    }
  }

  // Takes `waiting` out of the list, handing back the memory of a burst once it has passed.
  std::unique_ptr<Exchange> leave(Exchange* waiting) {
    bool trim = false;
    {
      std::lock_guard lock(mutex_);
      (waiting->previous != nullptr ? waiting->previous->next : first_) = waiting->next;
      if (waiting->next != nullptr) waiting->next->previous = waiting->previous;
      --count_;
      if (peak_ >= kBurst && count_ <= peak_ / 16) {
        trim = true;
        peak_ = count_;
      }
    }
    if (trim) malloc_trim(0);
    return std::unique_ptr<Exchange>(waiting);
  }

  const std::string path_;
  const UnixServer::Complete complete_;
  const UnixServer::Reply reply_;
  const UnixServer::Executor replyExecutor_;
  const UnixServer::Answered answered_;
  const int epoll_;
  const int wake_;
  std::thread watcher_;
  std::mutex mutex_;
  // Guarded by mutex_. Every exchange in the list is the list's: made by park(), taken out by
  // leave(), or deleted by stop().
  Exchange* first_ = nullptr;
  std::size_t count_ = 0;
  std::size_t peak_ = 0;  // The most waiting at once since memory was last handed back.
  bool stopped_ = false;
};

}  // namespace

struct UnixServer::Listener {
  int fd = -1;
  std::shared_ptr<Connections> connections;
  std::atomic<bool> stopping{false};
  std::vector<std::thread> threads;
};

UnixServer::UnixServer(std::string path, SocketAccess access, Complete complete, Reply reply,
                       Executor replyExecutor, std::size_t acceptThreads)
    : path_(std::move(path)),
      access_(access),
      complete_(std::move(complete)),
      reply_(std::move(reply)),
      replyExecutor_(std::move(replyExecutor)),
      acceptThreads_(acceptThreads == 0 ? 1 : acceptThreads) {}

UnixServer::~UnixServer() {
  if (!listener_) return;
  listener_->stopping = true;
  ::shutdown(listener_->fd, SHUT_RDWR);  // Wakes every thread blocked in accept.
  for (std::thread& thread : listener_->threads) thread.join();
  listener_->connections->stop();
  ::close(listener_->fd);
}

std::optional<std::string> UnixServer::start() {
  // Everything below names the socket file within this descriptor's directory, so that it is
  // the file bound here, and nothing a link or a moved directory puts in its place.
  const std::string name = path_.substr(path_.rfind('/') + 1);
  Descriptor parent(::open(containingDirectory(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return std::strerror(errno);
  ::unlinkat(parent.get(), name.c_str(), 0);
  sockaddr_un address{};
  // sun_path holds at most 107 bytes and a terminating NUL.
  if (path_.size() >= sizeof(address.sun_path)) return std::strerror(ENAMETOOLONG);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.data(), path_.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  // bind makes the file with the mode the umask leaves: exactly the final one, at once.
  const mode_t previousMask = ::umask(access_.group ? 0117 : 0177);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const int bindError = errno;
  ::umask(previousMask);
  if (!bound || ::listen(fd, SOMAXCONN) != 0) {
    const int error = bound ? errno : bindError;
    ::close(fd);
    return std::strerror(error);
  }
  if (auto failure = handOver(parent.get(), name)) {
    ::close(fd);
    return failure;
  }

  listener_ = std::make_unique<Listener>();
  listener_->fd = fd;
  listener_->connections =
      std::make_shared<Connections>(path_, complete_, reply_, replyExecutor_, answered_);
  return std::nullopt;
}

std::optional<std::string> UnixServer::handOver(int parent, const std::string& name) const {
  if (!access_.owner && !access_.group) return std::nullopt;
  // The file itself, never a link; and only while it is still the socket bound here: this
  // user's, with no second name.
  Descriptor file(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat info;
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISSOCK(info.st_mode) ||
      info.st_uid != ::geteuid() || info.st_nlink != 1) {
    return "the socket file " + path_ + " was replaced";
  }
  if (access_.group &&
      ::fchownat(file.get(), "", static_cast<uid_t>(-1), *access_.group, AT_EMPTY_PATH) != 0) {
    return "could not give " + path_ + " to group " + std::to_string(*access_.group) + ": " +
           std::strerror(errno);
  }
  // The owner change may fail (a service that is not root): the socket then stays its own.
  if (access_.owner) {
    ::fchownat(file.get(), "", *access_.owner, static_cast<gid_t>(-1), AT_EMPTY_PATH);
  }
  return std::nullopt;
}

void UnixServer::serve() {
  if (!listener_ || !listener_->threads.empty()) return;
  // The ready report: the socket exists and accepts.
  note("ready on " + path_);
  listener_->connections->startWatching();
  for (std::size_t i = 0; i < acceptThreads_; ++i) {
    listener_->threads.emplace_back([listener = listener_.get()] {
      Connections& connections = *listener->connections;
      while (!listener->stopping) {
        const int connection = ::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
          connections.take(connection);
          continue;
        }
        const int error = errno;
        if (listener->stopping) return;
        if (!isPassingAcceptError(error)) {
          fatal("listener failed on " + connections.path() + ": " + std::strerror(error));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
}

}  // namespace mwk::core
