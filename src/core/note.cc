#include "core/note.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "core/unicode_text.h"

namespace mwk::core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

bool needsEscape(std::string_view message) {
  for (const char c : message) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F) return true;
  }
  return false;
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
  std::string line = escapeForLine(message);
  line += '\n';
  // One write(2) keeps concurrent lines whole; a short write (a full pipe) is finished off.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void fatal(std::string_view message) {
  note(message);
  exitNow(1);
}

void exitNow(int status) { ::_exit(status); }

}  // namespace mwk::core
