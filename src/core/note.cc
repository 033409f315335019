/*
 * Escapes messages into single lines and passes them to one process-wide LineWriter, which the
 * first note creates. Flushing and counting reach that writer through an atomic pointer, so
 * neither of them starts it.
 */
#include "core/note.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/line_writer.h"

#include "core/unicode_text.h"

namespace mwk::core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// True also for valid non-ASCII text, which then takes the slow path in escapeForLine and may come
// back unchanged.
bool needsEscape(std::string_view message) {
  for (const char c : message) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F) return true;
  }
  return false;
}

// How long an exit waits for a standard error that takes nothing.
constexpr std::chrono::milliseconds kExitPatience{1000};

// Set once the process's writer exists; it is never destroyed (threads may note until _exit).
std::atomic<LineWriter*> writerMade{nullptr};

LineWriter& standardError() {
  static LineWriter* const writer = [] {
    auto* made = new LineWriter(STDERR_FILENO);
    // Release pairs with the acquire loads in flushNotes and droppedNotes: a thread that sees the
    // pointer also sees the finished writer.
    writerMade.store(made, std::memory_order_release);
    // A program that ends through exit() or a return from main keeps its lines too.
    std::atexit([] { flushNotes(); });
    return made;
  }();
  return *writer;
}

}  // namespace

std::string escapeForLine(std::string_view message) {
  if (!needsEscape(message)) return std::string(message);
  std::string out;
  out.reserve(message.size() + 16);
  for (std::size_t i = 0; i < message.size();) {
    const auto b = static_cast<unsigned char>(message[i]);
    if (b < 0x80) {
      if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else if (b < 0x20 || b == 0x7F) {
        appendHexByte(out, b);
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    const auto [length, valid, codePoint] = utf8SequenceAt(message, i);
    // Only one byte is escaped, even when the broken sequence is longer; the next is examined
    // afresh. So e2 80 before "x" gives \xe2\x80x.
    if (!valid) {
      appendHexByte(out, b);
      ++i;
    } else if ((codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0x2028 ||
               codePoint == 0x2029) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(codePoint));
      out += buffer;
      i += length;
    } else {
      out.append(message.substr(i, length));
      i += length;
    }
  }
  return out;
}

void note(std::string_view message) {
  if (needsEscape(message)) {
    standardError().write(escapeForLine(message));
  } else {
    standardError().write(message);
  }
}

bool flushNotes() {
  LineWriter* writer = writerMade.load(std::memory_order_acquire);
  return writer == nullptr || writer->flush(kExitPatience);
}

std::uint64_t droppedNotes() {
  LineWriter* writer = writerMade.load(std::memory_order_acquire);
  return writer == nullptr ? 0 : writer->droppedTotal();
}

void fatal(std::string_view message) {
  note(message);
  exitNow(1);
}

void exitNow(int status) {
  // _exit skips the atexit handler set up in standardError, so the flush must happen here. Its
  // result is ignored: the process ends even if standard error is stuck.
  flushNotes();
  ::_exit(status);
}

}  // namespace mwk::core
