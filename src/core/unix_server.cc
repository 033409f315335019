#include "core/unix_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/command_line.h"
#include "core/note.h"
#include "platform/descriptor.h"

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

// Writes `answer` and closes; whatever does not fit at once is finished on the io threads.
void sendAndClose(const std::shared_ptr<const Shared>& shared, int fd, std::string answer);

// A connection whose request or answer did not go through at once: served on the io threads.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<const Shared> shared, int fd, std::string buffer, std::size_t scanned)
      : shared_(std::move(shared)),
        socket_(shared_->io),
        buffer_(std::move(buffer)),
        scanned_(scanned) {
    boost::system::error_code error;
    socket_.assign(Protocol(), fd, error);
    if (error) ::close(fd);
  }

  void receive() {
    if (!socket_.is_open()) return;
    const std::size_t used = buffer_.size();
    buffer_.resize(used + kMaxRead);
    socket_.async_read_some(
        asio::buffer(buffer_.data() + used, kMaxRead),
        [self = shared_from_this(), used](const boost::system::error_code& error, std::size_t n) {
          self->received(used, n, error);
        });
  }

  void send(std::string answer) {
    if (!socket_.is_open()) return;
    answer_ = std::move(answer);
    asio::async_write(socket_, asio::buffer(answer_),
                      [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
                        boost::system::error_code ignored;
                        self->socket_.close(ignored);
                      });
  }

 private:
  void received(std::size_t used, std::size_t n, const boost::system::error_code& error) {
    buffer_.resize(used + n);
    // A request made whole by the last read is answered even when the read also reported the
    // end of the stream or an error.
    if (shared_->complete(buffer_, scanned_)) {
      answer();
      return;
    }
    scanned_ = buffer_.size();
    if (error || buffer_.size() > kMaxIncomplete) {
      boost::system::error_code ignored;
      socket_.close(ignored);
      return;
    }
    receive();
  }

  void answer() {
    auto run = [self = shared_from_this()] {
      std::string answer = self->shared_->reply(self->buffer_);
      asio::post(self->socket_.get_executor(),
                 [self, answer = std::move(answer)]() mutable { self->send(std::move(answer)); });
    };
    if (shared_->replyExecutor) {
      shared_->replyExecutor(std::move(run));
    } else {
      send(shared_->reply(buffer_));
    }
  }

  std::shared_ptr<const Shared> shared_;
  Protocol::socket socket_;
  std::string buffer_;
  std::size_t scanned_;
  std::string answer_;
};

void sendAndClose(const std::shared_ptr<const Shared>& shared, int fd, std::string answer) {
  std::size_t sent = 0;
  while (sent < answer.size()) {
    const ssize_t n =
        ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto connection = std::make_shared<Connection>(shared, fd, std::string(), 0);
      connection->send(answer.substr(sent));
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
      sendAndClose(shared, fd, shared->reply(request));
    });
  } else {
    sendAndClose(shared, fd, shared->reply(request));
  }
}

// Reads what has already arrived (a proxy writes its head at once), so most requests are
// answered right here; a connection that must wait for more goes to the io threads.
void serveConnection(const std::shared_ptr<const Shared>& shared, int fd) {
  std::string buffer;
  std::size_t scanned = 0;
  for (;;) {
    const std::size_t used = buffer.size();
    buffer.resize(used + kMaxRead);
    const ssize_t n = ::recv(fd, buffer.data() + used, kMaxRead, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) {
      buffer.resize(used);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      buffer.resize(used);
      std::make_shared<Connection>(shared, fd, std::move(buffer), scanned)->receive();
      return;
    }
    buffer.resize(used + static_cast<std::size_t>(n > 0 ? n : 0));
    if (shared->complete(buffer, scanned)) {
      answer(shared, fd, std::move(buffer));
      return;
    }
    scanned = buffer.size();
    if (n <= 0 || buffer.size() > kMaxIncomplete) {  // End of stream, error, or too large.
      ::close(fd);
      return;
    }
  }
}

}  // namespace

struct UnixServer::Listener {
  int fd = -1;
  std::shared_ptr<const Shared> shared;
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
  ::close(listener_->fd);
}

std::optional<std::string> UnixServer::start() {
  // Everything below names the socket file within this descriptor's directory, so that it is
  // the file bound here, and nothing a link or a moved directory puts in its place.
  const std::string directory = directoryPart(path_);
  const std::string name = path_.substr(path_.rfind('/') + 1);
  platform::Descriptor parent(
      ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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

  auto shared = std::make_shared<const Shared>(
      Shared{io_, path_, complete_, reply_, replyExecutor_});
  listener_ = std::make_unique<Listener>();
  listener_->fd = fd;
  // The ready report: the socket exists and accepts.
  asio::post(io_, [path = path_] { note("ready on " + path); });
  listener_->shared = std::move(shared);
  return std::nullopt;
}

std::optional<std::string> UnixServer::handOver(int parent, const std::string& name) const {
  if (!access_.owner && !access_.group) return std::nullopt;
  // The file itself, never a link; and only while it is still the socket bound here: this
  // user's, with no second name.
  platform::Descriptor file(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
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
          serveConnection(shared, connection);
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
