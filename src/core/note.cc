#include "core/note.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/line_writer.h"

namespace mwk::core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// Length of the well-formed UTF-8 sequence at `text[i]`, or 0 when it is ill-formed.
std::size_t sequenceLength(std::string_view text, std::size_t i, std::uint32_t& codePoint) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  std::size_t length;
  std::uint32_t lower = 0x80, upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(k);
    if (b < (k == 1 ? lower : 0x80) || b > (k == 1 ? upper : 0xBF)) return 0;
    codePoint = (codePoint << 6) | (b & 0x3F);
  }
  return length;
}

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
    std::uint32_t codePoint = 0;
    const std::size_t length = sequenceLength(message, i, codePoint);
    if (length == 0) {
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

void fatal(std::string_view message) {
  note(message);
  exitNow(1);
}

void exitNow(int status) {
  flushNotes();
  ::_exit(status);
}

}  // namespace mwk::core
