/*
 * Checks the escaping table and then the whole route to standard error, with a pipe put in its
 * place.
 */
#include "core/note.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace mwk::core {
namespace {

TEST(NoteTest, EscapesWhatCouldSplitOrForgeALine) {
  struct Case {
    std::string in, out;
  };
  const Case kCases[] = {
      {"ok key-id=abcd1234", "ok key-id=abcd1234"},
      {"denied: unknown key-id=ab\ncd", "denied: unknown key-id=ab\\ncd"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"esc\x1b[31m", "esc\\x1b[31m"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xef\xbf\xbd", "caf\xc3\xa9 \xef\xbf\xbd"},  // Valid UTF-8 stays.
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      {"c1\xc2\x85", "c1\\u0085"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(escapeForLine(c.in), c.out);
  }
}

TEST(NoteTest, WritesOneLineToStandardError) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const int saved = dup(STDERR_FILENO);
  // The writer uses the descriptor number, so replacing what that number refers to redirects its
  // output.
  dup2(pipeEnds[1], STDERR_FILENO);
  note("stopping");
  note("two\nlines");
  // The flush must precede the restore, or lines still waiting would go to the real standard
  // error. It also means that all 20 bytes are in the pipe before the single read.
  EXPECT_TRUE(flushNotes());
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(pipeEnds[1]);
  char buffer[128];
  const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
  close(pipeEnds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "stopping\ntwo\\nlines\n");
}

}  // namespace
}  // namespace mwk::core
