/*
 * Checks both lookups against one list made to collide: two connections share a label, one is
 * labelled with another's id, and two labels differ only in case.
 */
#include "cli/connection_names.h"

#include <gtest/gtest.h>

namespace mwk::cli {
namespace {

TEST(ConnectionNamesTest, AnIdOrALabelOfExactlyOneConnection) {
  // The fourth label is the first id: looking at labels first would turn "aaaa1111" into dddd4444.
  const std::vector<control::ControlItem> items = {
      {"aaaa1111", "notes", "http://127.0.0.1:1", false},
      {"bbbb2222", "wiki", "http://127.0.0.1:2", false},
      {"cccc3333", "wiki", "http://127.0.0.1:3", true},
      {"dddd4444", "aaaa1111", "http://127.0.0.1:4", false},
      {"eeee5555", "Notes", "http://127.0.0.1:5", false},
  };
  struct Case {
    const char* given;
    std::string id;
    std::optional<std::string> error;
  };
  const Case kCases[] = {
      {"aaaa1111", "aaaa1111", {}},  // An id wins over the label that spells it.
      {"notes", "aaaa1111", {}},
      {"Notes", "eeee5555", {}},  // Labels match exactly, case included.
      {"dddd4444", "dddd4444", {}},
      {"zzzz9999", "zzzz9999", {}},  // Nothing matches: the service answers.
      {"note", "note", {}},
      {"", "", {}},
      {"wiki", "wiki",
       "the label 'wiki' names 2 connections (bbbb2222, cccc3333): give one of their ids"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.given);
    const Resolution resolution = resolveConnection(c.given, items);
    EXPECT_EQ(resolution.id, c.id);
    // A row's {} is an empty optional, so any error text at all fails it.
    EXPECT_EQ(resolution.error, c.error);
  }
  // With no connections, even a label known above comes back unchanged.
  EXPECT_EQ(resolveConnection("notes", {}).id, "notes");
  EXPECT_EQ(idsLabelled("wiki", items), (std::vector<std::string>{"bbbb2222", "cccc3333"}));
}

}  // namespace
}  // namespace mwk::cli
