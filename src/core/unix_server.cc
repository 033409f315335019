#include "core/unix_server.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>

#include "core/note.h"

namespace mwk::core {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;

namespace {

// What every connection of one server needs; shared so that connections may outlive a
// server object in tests.
struct Shared {
  std::string path;
  UnixServer::Complete complete;
  UnixServer::Reply reply;
  UnixServer::Executor replyExecutor;
};

// Accept errors that concern one connection or a passing shortage of resources: wait
// briefly and accept again instead of failing the listener.
bool isPassingAcceptError(const boost::system::error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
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

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Protocol::socket socket, std::shared_ptr<const Shared> shared)
      : socket_(std::move(socket)), shared_(std::move(shared)) {}

  void receive() {
    const std::size_t used = buffer_.size();
    buffer_.resize(used + kMaxRead);
    socket_.async_read_some(
        asio::buffer(buffer_.data() + used, kMaxRead),
        [self = shared_from_this(), used](const boost::system::error_code& error, std::size_t n) {
          self->received(used, n, error);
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
      close();
      return;
    }
    receive();
  }

  void answer() {
    if (!shared_->replyExecutor) {
      send(shared_->reply(buffer_));
      return;
    }
    shared_->replyExecutor([self = shared_from_this()] {
      std::string answer = self->shared_->reply(self->buffer_);
      auto executor = self->socket_.get_executor();
      asio::post(executor, [self, answer = std::move(answer)]() mutable {
        self->send(std::move(answer));
      });
    });
  }

  void send(std::string answer) {
    answer_ = std::move(answer);
    asio::async_write(socket_, asio::buffer(answer_),
                      [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
                        self->close();
                      });
  }

  void close() {
    boost::system::error_code ignored;
    socket_.shutdown(Protocol::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  Protocol::socket socket_;
  std::shared_ptr<const Shared> shared_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  std::string answer_;
};

}  // namespace

struct UnixServer::Listener : std::enable_shared_from_this<UnixServer::Listener> {
  Listener(asio::io_context& io, std::shared_ptr<const Shared> shared_in)
      : acceptor(io), retry(io), shared(std::move(shared_in)) {}

  void accept() {
    acceptor.async_accept([self = shared_from_this()](const boost::system::error_code& error,
                                                      Protocol::socket socket) {
      self->accepted(error, std::move(socket));
    });
  }

  void accepted(const boost::system::error_code& error, Protocol::socket socket) {
    if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (error) {
      if (!isPassingAcceptError(error)) {
        fatal("listener failed on " + shared->path + ": " + error.message());
      }
      retry.expires_after(std::chrono::milliseconds(50));
      retry.async_wait([self = shared_from_this()](const boost::system::error_code& waited) {
        if (!waited) self->accept();
      });
      return;
    }
    accept();
    std::make_shared<Connection>(std::move(socket), shared)->receive();
  }

  Protocol::acceptor acceptor;
  asio::steady_timer retry;
  std::shared_ptr<const Shared> shared;
};

UnixServer::UnixServer(asio::io_context& io, std::string path, std::optional<std::uint32_t> owner,
                       Complete complete, Reply reply, Executor replyExecutor)
    : io_(io),
      path_(std::move(path)),
      owner_(owner),
      complete_(std::move(complete)),
      reply_(std::move(reply)),
      replyExecutor_(std::move(replyExecutor)) {}

UnixServer::~UnixServer() {
  if (listener_) {
    boost::system::error_code ignored;
    listener_->acceptor.close(ignored);
    listener_->retry.cancel();
  }
}

std::error_code UnixServer::start() {
  ::unlink(path_.c_str());
  auto shared = std::make_shared<Shared>(Shared{path_, complete_, reply_, replyExecutor_});
  auto listener = std::make_shared<Listener>(io_, std::move(shared));
  // sun_path holds at most 107 bytes and a terminating NUL.
  if (path_.size() >= sizeof(sockaddr_un::sun_path)) {
    return std::make_error_code(std::errc::filename_too_long);
  }
  boost::system::error_code error;
  Protocol::endpoint endpoint(path_);
  listener->acceptor.open(endpoint.protocol(), error);
  if (!error) listener->acceptor.bind(endpoint, error);
  if (!error) listener->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return error;
  listener_ = listener;

  // The ready report: the socket exists and accepts.
  asio::post(io_, [path = path_, owner = owner_] {
    ::chmod(path.c_str(), 0600);
    if (owner) {
      [[maybe_unused]] const int ignored = ::chown(path.c_str(), *owner, static_cast<gid_t>(-1));
    }
    note("ready on " + path);
  });
  listener->accept();
  return {};
}

}  // namespace mwk::core
