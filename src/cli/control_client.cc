/*
 * Sends one request line over a Unix stream socket and returns one reply line, or a text that says
 * which step failed. controlExchange connects, has untrustedPeer check who holds the other end,
 * and writes the request only after that. It then polls and reads until a line feed, the end of
 * the stream or the deadline. No state outlives a call.
 */
#include "cli/control_client.h"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/descriptor.h"

namespace mwk::cli {
namespace {

using core::Descriptor;

ExchangeResult failed(std::string text) { return {false, "", std::move(text)}; }

// "user NAME (uid N)", or "uid N" for a user without a name.
std::string userText(uid_t uid) {
  // Holds the strings that the passwd entry points to, so it must live until pw_name has been
  // copied.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown uid also returns 0, with found left null, hence both tests.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return "user " + std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  }
  return "uid " + std::to_string(uid);
}

// Why the process at the other end of `socket` is not to be trusted with a request (which may
// carry a credential): it runs neither as this user nor as root. Empty when it may be.
std::string untrustedPeer(int socket, const std::string& socketPath) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return "could not tell who holds " + socketPath + ": " + std::strerror(errno);
  }
  // The effective uid counts, so under sudo only a socket held by root passes.
  if (peer.uid == ::geteuid() || peer.uid == 0) return "";
  return "refusing " + socketPath + ": the socket is held by " + userText(peer.uid) +
         ", not by you or root; nothing was sent";
}

}  // namespace

std::string unreachableText(const std::string& socketPath, int error) {
  const std::string head = "cannot reach the service at " + socketPath + ": ";
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return head + "no socket there (is mwk-service running? is --socket right?)";
    case EACCES:
    case EPERM:
      return head +
             "permission denied (run as the service's user, or start the service with "
             "--control-owner)";
    case ECONNREFUSED:
      return head + "connection refused (mwk-service is not running; the socket is stale)";
    case ENAMETOOLONG:
      return head + "the path is too long for a Unix socket";
    default:
      return head + std::strerror(error);
  }
}

ExchangeResult controlExchange(const std::string& socketPath, const std::string& line,
                               std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The >= keeps one byte for the closing zero, which the zeroed address already holds.
  if (socketPath.size() >= sizeof address.sun_path) {
    return failed(unreachableText(socketPath, ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  const Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return failed(std::string("socket: ") + std::strerror(errno));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return failed(unreachableText(socketPath, errno));
  }
  if (std::string refusal = untrustedPeer(socket.get(), socketPath); !refusal.empty()) {
    return failed(std::move(refusal));
  }

  const std::string out = line + "\n";
  for (std::size_t sent = 0; sent < out.size();) {
    // send may take only part of the line, so the loop goes on from where it stopped. MSG_NOSIGNAL
    // turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(socket.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return failed("could not send the request to " + socketPath + ": " + std::strerror(errno));
    }
    sent += static_cast<std::size_t>(n);
  }

  // One deadline covers all reads, so a reply that trickles in cannot extend the wait. Sending is
  // not counted.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string reply;
  char buffer[4096];
  while (reply.empty() || reply.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return failed("no reply from the service at " + socketPath + " within " +
                    std::to_string(timeout.count() / 1000) + " s");
    }
    pollfd waiting{socket.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      return failed("could not read the reply: " + std::string(std::strerror(errno)));
    }
    // A timeout or a signal goes back to the top, where the time left is worked out anew.
    if (ready <= 0) continue;
    const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return failed("could not read the reply from " + socketPath + ": " + std::strerror(errno));
    }
    // The peer closed: what has arrived is the reply, even without a line feed.
    if (n == 0) break;
    const std::string_view received(buffer, static_cast<std::size_t>(n));
    const std::size_t end = received.find('\n');
    // Bytes after the line feed are dropped, as the loop ends only when the reply's last byte is
    // one: "{}\nab" adds "{}\n".
    reply.append(received.substr(0, end == std::string_view::npos ? received.size() : end + 1));
  }
  if (reply.empty()) {
    return failed("the service at " + socketPath + " closed the connection without a reply");
  }
  return {true, std::move(reply), ""};
}

}  // namespace mwk::cli
