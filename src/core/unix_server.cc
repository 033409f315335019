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
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/descriptor.h"
#include "core/note.h"
#include "core/paths.h"

namespace mwk::core {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;

namespace {

// What every connection of one server needs; shared so that connections may outlive a
// server object in tests.
struct Shared {
  asio::io_context& io;
  std::string path;
  UnixServer::Complete complete;
  UnixServer::Reply reply;
  UnixServer::Executor replyExecutor;
};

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

// An answer that did not fit in the socket at once: written on the io threads, then closed.
class PendingAnswer : public std::enable_shared_from_this<PendingAnswer> {
 public:
  PendingAnswer(asio::io_context& io, int fd, std::string answer)
      : socket_(io), answer_(std::move(answer)) {
    boost::system::error_code error;
    socket_.assign(Protocol(), fd, error);
    if (error) ::close(fd);
  }

  void send() {
    if (!socket_.is_open()) return;
    asio::async_write(socket_, asio::buffer(answer_),
                      [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
                        boost::system::error_code ignored;
                        self->socket_.close(ignored);
                      });
  }

 private:
  Protocol::socket socket_;
  std::string answer_;
};

// Writes `answer` and closes; whatever does not fit at once is finished on the io threads.
void sendAndClose(const Shared& shared, int fd, std::string answer) {
  std::size_t sent = 0;
  while (sent < answer.size()) {
    const ssize_t n =
        ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      std::make_shared<PendingAnswer>(shared.io, fd, answer.substr(sent))->send();
      return;
    } else if (errno != EINTR) {
      break;  // The peer is gone: nothing more to do than close.
    }
  }
  ::close(fd);
}

// Computes the answer where the server wants it, then sends it.
void answer(const std::shared_ptr<const Shared>& shared, int fd, std::string request) {
  if (shared->replyExecutor) {
    shared->replyExecutor([shared, fd, request = std::move(request)] {
      sendAndClose(*shared, fd, shared->reply(request));
    });
  } else {
    sendAndClose(*shared, fd, shared->reply(request));
  }
}

enum class Arrived { kWhole, kClosed, kWaiting };

// Reads what has arrived on `fd` without waiting, appending it to `buffer` (sized to what
// arrived). kWhole: `buffer` is a whole request; kClosed: the peer ended or erred before that,
// or sent too much; kWaiting: more must come.
Arrived readArrived(const Shared& shared, int fd, std::string& buffer, std::size_t& scanned) {
  std::array<char, kMaxRead> chunk;
  for (;;) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Arrived::kWaiting;
    buffer.append(chunk.data(), static_cast<std::size_t>(n > 0 ? n : 0));
    // A request made whole by the last read is answered even when the read also reported the
    // end of the stream or an error.
    if (shared.complete(buffer, scanned)) return Arrived::kWhole;
    scanned = buffer.size();
    if (n <= 0 || buffer.size() > kMaxIncomplete) return Arrived::kClosed;
  }
}

// Connections that wait for the rest of their request, in one epoll set watched by a thread
// of its own, which reads what arrives without waiting and hands each whole request to the io
// threads. A waiting connection costs its descriptor and the bytes it has sent, nothing more;
// after a burst of them, the memory they held is handed back to the system.
// Thread-safety: add() may be called from any thread; the destructor closes what still waits.
class WaitingRoom {
 public:
  explicit WaitingRoom(std::shared_ptr<const Shared> shared)
      : shared_(std::move(shared)),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;  // The wake-up: stop.
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    thread_ = std::thread([this] { run(); });
  }
  ~WaitingRoom() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    thread_.join();
    for (Waiting* waiting = first_; waiting != nullptr;) {
      Waiting* next = waiting->next;
      ::close(waiting->fd);
      delete waiting;
      waiting = next;
    }
    ::close(wake_);
    ::close(epoll_);
  }
  WaitingRoom(const WaitingRoom&) = delete;
  WaitingRoom& operator=(const WaitingRoom&) = delete;

  void add(int fd, std::string buffer, std::size_t scanned) {
    auto* waiting = new Waiting{fd, std::move(buffer), scanned, nullptr, nullptr};
    {
      std::lock_guard lock(mutex_);
      waiting->next = first_;
      if (first_ != nullptr) first_->previous = waiting;
      first_ = waiting;
      peak_ = std::max(peak_, ++count_);
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.ptr = waiting;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      leave(waiting);
      ::close(fd);
    }
  }

 private:
  struct Waiting {
    int fd;
    std::string buffer;
    std::size_t scanned;
    Waiting* previous;
    Waiting* next;
  };
  // A burst of at least this many waiting connections leaves memory worth handing back once
  // nearly all of them have gone.
  static constexpr std::size_t kBurst = 256;

  void run() {
    std::array<epoll_event, 64> events;
    for (;;) {
      const int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) return;
      for (int i = 0; i < count; ++i) {
        auto* waiting = static_cast<Waiting*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (waiting == nullptr) return;
        const Arrived arrived =
            readArrived(*shared_, waiting->fd, waiting->buffer, waiting->scanned);
        if (arrived == Arrived::kWaiting) continue;
        const int fd = waiting->fd;
        std::string request = std::move(waiting->buffer);
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        leave(waiting);
        if (arrived == Arrived::kClosed) {
          ::close(fd);
          continue;
        }
        // Answered on the io threads, so that one slow reply holds up no other connection.
        asio::post(shared_->io, [shared = shared_, fd, request = std::move(request)]() mutable {
          answer(shared, fd, std::move(request));
        });
      }
    }
  }

  // Forgets `waiting`; its descriptor is the caller's.
  void leave(Waiting* waiting) {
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
    delete waiting;
    if (trim) malloc_trim(0);
  }

  std::shared_ptr<const Shared> shared_;
  int epoll_;
  int wake_;
  std::thread thread_;
  std::mutex mutex_;
  // Guarded by mutex_. Every Waiting is the room's: made by add(), deleted by leave() on the
  // room's thread, or by the destructor.
  Waiting* first_ = nullptr;
  std::size_t count_ = 0;
  std::size_t peak_ = 0;  // The most waiting at once since memory was last handed back.
};

// Reads what has already arrived (a proxy writes its head at once), so most requests are
// answered right here; a connection that must wait for more goes to the waiting room.
void serveConnection(const std::shared_ptr<const Shared>& shared, WaitingRoom& room, int fd) {
  std::string buffer;
  std::size_t scanned = 0;
  switch (readArrived(*shared, fd, buffer, scanned)) {
    case Arrived::kWhole:
      answer(shared, fd, std::move(buffer));
      return;
    case Arrived::kClosed:
      ::close(fd);
      return;
    case Arrived::kWaiting:
      room.add(fd, std::move(buffer), scanned);
      return;
  }
}

}  // namespace

struct UnixServer::Listener {
  int fd = -1;
  std::shared_ptr<const Shared> shared;
  std::unique_ptr<WaitingRoom> room;
  std::atomic<bool> stopping{false};
  std::vector<std::thread> threads;
};

UnixServer::UnixServer(asio::io_context& io, std::string path, SocketAccess access,
                       Complete complete, Reply reply, Executor replyExecutor,
                       std::size_t acceptThreads)
    : io_(io),
      path_(std::move(path)),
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
  listener_->room.reset();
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

  auto shared =
      std::make_shared<const Shared>(Shared{io_, path_, complete_, reply_, replyExecutor_});
  listener_ = std::make_unique<Listener>();
  listener_->fd = fd;
  // The ready report: the socket exists and accepts.
  asio::post(io_, [path = path_] { note("ready on " + path); });
  listener_->room = std::make_unique<WaitingRoom>(shared);
  listener_->shared = std::move(shared);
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
  for (std::size_t i = 0; i < acceptThreads_; ++i) {
    listener_->threads.emplace_back([listener = listener_.get(), shared = listener_->shared] {
      while (!listener->stopping) {
        const int connection = ::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
          serveConnection(shared, *listener->room, connection);
          continue;
        }
        const int error = errno;
        if (listener->stopping) return;
        if (!isPassingAcceptError(error)) {
          fatal("listener failed on " + shared->path + ": " + std::strerror(error));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
}

}  // namespace mwk::core
