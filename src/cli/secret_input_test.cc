#include "cli/secret_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace mwk::cli {
namespace {

// `bytes` written to a pipe and read back as a secret.
std::optional<std::string> fromPipe(const std::string& bytes) {
  int ends[2];
  if (::pipe(ends) != 0) return std::nullopt;
  // Written from a thread of its own: more than a pipe holds would block a single thread.
  std::thread writer([&] {
    EXPECT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(ends[1]);
  });
  std::optional<std::string> secret = readSecret(ends[0], -1, "prompt: ");
  writer.join();
  ::close(ends[0]);
  return secret;
}

TEST(SecretInputTest, PipeIsReadToItsEndWithoutOneLineEnd) {
  struct Case {
    std::string bytes;
    std::string secret;
  };
  const Case kCases[] = {
      {"s3cret", "s3cret"},
      {"s3cret\n", "s3cret"},
      {"s3cret\r\n", "s3cret"},
      {"s3cret\n\n", "s3cret\n"},  // Only one line end goes.
      {"s3cret\r", "s3cret\r"},    // A lone CR is content.
      {" spaced \n", " spaced "},  // Spaces are content.
      {"two\nlines\n", "two\nlines"},
      {"", ""},
      {"\n", ""},
      {"\r\n", ""},
      {std::string(100000, 'k') + "\n", std::string(100000, 'k')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes.substr(0, 20));
    EXPECT_EQ(fromPipe(c.bytes), c.secret);
  }
}

TEST(SecretInputTest, AReadErrorIsAbsent) { EXPECT_EQ(readAll(-1), std::nullopt); }

}  // namespace
}  // namespace mwk::cli
