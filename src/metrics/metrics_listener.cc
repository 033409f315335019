/*
 * Answers HTTP requests on a loopback socket from one background thread that runs an io_context.
 * start() opens, binds and listens on the caller's thread, so a failure comes back as text;
 * serve() then queues the first accept and spawns the thread. Each accepted socket becomes a
 * Session, which reads one head, picks an answer and closes, kept alive only by the handlers it
 * has pending. State owns the io_context, the acceptor and the count of live Sessions, and needs
 * no lock because the handlers run on that one thread.
 */
#include "metrics/metrics_listener.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <thread>

#include "metrics/exposition.h"

namespace mwk::metrics {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t kMaxHead = 8192;
// Set once in Session::start, so it covers reading the head and writing the answer together.
constexpr std::chrono::seconds kConnectionTime{5};
constexpr int kMaxConnections = 16;

std::string httpResponse(std::string_view status, std::string_view contentType,
                         std::string_view body, std::string_view extra = {}) {
  std::string response = "HTTP/1.1 ";
  response += status;
  response += "\r\nContent-Type: ";
  response += contentType;
  response += "\r\nContent-Length: " + std::to_string(body.size());
  response += "\r\nConnection: close\r\n";
  // Must be whole header lines, each with its own CRLF, because the blank line follows directly.
  response += extra;
  response += "\r\n";
  response += body;
  return response;
}

// The answer to one request head.
std::string answerHead(std::string_view head, const MetricsListener::Render& render) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const std::size_t space = line.find(' ');
  // In "GET /metrics HTTP/1.1", space is 3 and second is 12, so the target is the 12 - 3 - 1 = 8
  // characters from index 4.
  const std::size_t second = line.find(' ', space == std::string_view::npos ? space : space + 1);
  if (space == std::string_view::npos || second == std::string_view::npos ||
      line.substr(second + 1).substr(0, 5) != "HTTP/") {
    return httpResponse("400 Bad Request", "text/plain; charset=utf-8", "bad request\n");
  }
  const std::string_view method = line.substr(0, space);
  std::string_view target = line.substr(space + 1, second - space - 1);
  target = target.substr(0, target.find('?'));
  // The path is tested before the method, so a POST to another path gets 404, not 405.
  if (target != "/metrics") {
    return httpResponse("404 Not Found", "text/plain; charset=utf-8", "only /metrics is here\n");
  }
  if (method != "GET") {
    return httpResponse("405 Method Not Allowed", "text/plain; charset=utf-8",
                        "only GET is answered\n", "Allow: GET\r\n");
  }
  return httpResponse("200 OK", kExpositionContentType, render());
}

// make_address takes numeric addresses only, so a name such as localhost fails here without a
// lookup.
bool isLoopback(const std::string& host) {
  boost::system::error_code error;
  const asio::ip::address address = asio::ip::make_address(host, error);
  return !error && address.is_loopback();
}

}  // namespace

std::variant<ListenAddress, std::string> parseListenAddress(std::string_view text) {
  // The last colon divides, so "[::1]:9464" gives "[::1]" and "9464", with the IPv6 colons left in
  // the host.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::string("no port");
  std::string host(text.substr(0, colon));
  const std::string_view portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string::npos) return std::string("not a loopback address");
  } else if (host.find(':') != std::string::npos) {
    return std::string("an IPv6 address goes in brackets, as in [::1]:9464");
  }
  if (host.empty()) return std::string("no address");
  if (!isLoopback(host)) return std::string("not a loopback address");
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty()) return std::string("no port");
  // from_chars stops at the first non-digit: "94x" parses as 94 but leaves end at the x, and the
  // test for reaching the end refuses it.
  if (error != std::errc() || end != portText.data() + portText.size() || port == 0 ||
      port > 65535) {
    return std::string("the port must be a number from 1 to 65535");
  }
  return ListenAddress{asio::ip::make_address(host).to_string(), static_cast<std::uint16_t>(port)};
}

struct MetricsListener::State {
  State(ListenAddress listenAddress, Render renderFigures)
      : address(std::move(listenAddress)), render(std::move(renderFigures)), acceptor(io) {}

  // One connection: its head read within the bounds, one answer, then closed.
  struct Session : std::enable_shared_from_this<Session> {
    Session(State& owner, tcp::socket peer)
        : state(owner), socket(std::move(peer)), buffer(kMaxHead), timer(owner.io) {}
    // Runs when the last handler lets go of the Session, so each way a connection ends frees its
    // slot once.
    ~Session() { --state.connections; }

    void start() {
      timer.expires_after(kConnectionTime);
      timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        // Closing the socket makes the pending read or write complete with an error, which leads
        // to finish().
        if (!error) self->socket.close();
      });
      asio::async_read_until(socket, buffer, "\r\n\r\n",
                             [self = shared_from_this()](const boost::system::error_code& error,
                                                         std::size_t) { self->onHead(error); });
    }

    void onHead(const boost::system::error_code& error) {
      if (error) {
        // A head over the limit is refused; anything else (closed, timed out) just ends.
        if (error != asio::error::not_found) return finish();
        answer = httpResponse("431 Request Header Fields Too Large", "text/plain; charset=utf-8",
                              "request head too large\n");
      } else {
        const auto data = buffer.data();
        const std::string head(asio::buffers_begin(data), asio::buffers_end(data));
        answer = answerHead(head, state.render);
      }
      asio::async_write(socket, asio::buffer(answer),
                        [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
                          self->finish();
                        });
    }

    void finish() {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      // The timer's handler also holds the Session, so without this a finished connection would
      // keep its slot until the 5 s ran out.
      timer.cancel();
    }

    State& state;
    tcp::socket socket;
    asio::streambuf buffer;
    asio::steady_timer timer;
    // A member because async_write reads it after onHead has returned.
    std::string answer;
  };

  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& error, tcp::socket peer) {
      if (error == asio::error::operation_aborted) return;
      if (!error) {
        if (connections < kMaxConnections) {
          ++connections;
          std::make_shared<Session>(*this, std::move(peer))->start();
        }  // Else closed at once, as `peer` goes.
      }
      accept();
    });
  }

  ListenAddress address;
  Render render;
  int connections = 0;  // Touched only on thread (and by the handlers io destroys).
  // Order matters: acceptor is built on io, and destroying io drops pending handlers whose
  // Sessions still decrement connections, so connections must outlive it.
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
};

MetricsListener::MetricsListener(ListenAddress address, Render render)
    : state_(std::make_unique<State>(std::move(address), std::move(render))) {}

MetricsListener::~MetricsListener() {
  // After the join no handler can run, so State is torn down by this thread alone; a handler
  // already running, render included, is waited for.
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::optional<std::string> MetricsListener::start() {
  boost::system::error_code error;
  const tcp::endpoint endpoint(asio::ip::make_address(state_->address.host, error),
                               state_->address.port);
  if (error) return error.message();
  tcp::acceptor& acceptor = state_->acceptor;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    boost::system::error_code ignored;
    // Leaves is_open() false, so serve() does nothing after a failed start().
    acceptor.close(ignored);
    return error.message();
  }
  return std::nullopt;
}

void MetricsListener::serve() {
  if (!state_->acceptor.is_open() || state_->thread.joinable()) return;
  // Queued before the thread starts, as run() returns at once when the io_context has no work.
  state_->accept();
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

std::uint16_t MetricsListener::port() const {
  boost::system::error_code error;
  const tcp::endpoint endpoint = state_->acceptor.local_endpoint(error);
  return error ? 0 : endpoint.port();
}

}  // namespace mwk::metrics
