/*
 * Reads a secret in one of two ways, chosen by readSecret: a line typed without echo at a
 * terminal, or everything up to the end of any other input. While echo is off, the terminal's old
 * settings sit in globals, so that a signal handler can put them back before the signal ends the
 * process.
 */
#include "cli/secret_input.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "core/descriptor.h"

namespace mwk::cli {

using core::writeAll;

namespace {

// The terminal to restore from a signal handler; set only while echo is off.
volatile sig_atomic_t gTerminalFd = -1;
// Must be filled before gTerminalFd is set, since the handler uses it as soon as that is not
// negative.
termios gSaved{};

// Calls only functions that POSIX allows in a signal handler. With the default action back in
// place, the raised signal ends the process.
void restoreAndReraise(int number) {
  if (gTerminalFd >= 0) ::tcsetattr(gTerminalFd, TCSAFLUSH, &gSaved);
  ::signal(number, SIG_DFL);
  ::raise(number);
}

std::optional<std::string> readLineWithoutEcho(int fd, int promptFd, std::string_view prompt) {
  termios quiet{};
  // If the settings cannot be read, the input is read like a pipe, without a prompt.
  if (::tcgetattr(fd, &gSaved) != 0) return readAll(fd);
  quiet = gSaved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Still echoes the newline, so that later output starts on a fresh line.
  quiet.c_lflag |= ECHONL;

  constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction handler {
  }, previous[3];
  handler.sa_handler = restoreAndReraise;
  sigemptyset(&handler.sa_mask);
  gTerminalFd = fd;
  for (int k = 0; k < 3; ++k) {
    ::sigaction(kSignals[k], nullptr, &previous[k]);
    // A signal ignored on entry (a background job's SIGINT) stays ignored.
    if (previous[k].sa_handler != SIG_IGN) ::sigaction(kSignals[k], &handler, nullptr);
  }

  // Echo off first: the flush would drop anything typed after the prompt appeared.
  ::tcsetattr(fd, TCSAFLUSH, &quiet);
  writeAll(promptFd, prompt);
  std::optional<std::string> line = std::string();
  char c;
  while (true) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A partly read secret is dropped, so the caller never takes it for a whole one.
      line.reset();
      break;
    }
    if (n == 0 || c == '\n') break;
    line->push_back(c);
  }
  ::tcsetattr(fd, TCSAFLUSH, &gSaved);
  // Cleared only after the settings are back; a signal just before this merely restores them
  // twice.
  gTerminalFd = -1;
  for (int k = 0; k < 3; ++k) ::sigaction(kSignals[k], &previous[k], nullptr);
  if (line) *line = withoutLineEnd(std::move(*line));
  return line;
}

}  // namespace

std::string withoutLineEnd(std::string text) {
  if (!text.empty() && text.back() == '\n') {
    // A carriage return goes only together with a newline after it.
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return text;
}

std::optional<std::string> readAll(int fd) {
  std::string bytes;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return withoutLineEnd(std::move(bytes));
}

std::optional<std::string> readSecret(int fd, int promptFd, std::string_view prompt) {
  if (::isatty(fd)) return readLineWithoutEcho(fd, promptFd, prompt);
  return readAll(fd);
}

}  // namespace mwk::cli
