/*
 * Drives parseArguments with tables of argument lists and compares the outcome's kind, request,
 * secret, flags and texts with exact expectations. A row of a table is one call, made in a loop
 * under SCOPED_TRACE so that a failure prints the arguments that caused it. Requests are compared
 * as the JSON text that control::writeRequest makes of them, so member names, their order and
 * absent members are checked too. The tests share no state, and only the policy test passes a
 * clock value, which keeps --expires durations reproducible. The last test covers callsCloudflare,
 * which takes control command names and not what the user types.
 */
#include "cli/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/control_client.h"

namespace mwk::cli {
namespace {

using Kind = ParseOutcome::Kind;

// Accepted command lines, checked in two halves: what goes to the service, as JSON, and what stays
// with mwkctl (secret, json, socket, yes, follow). The second half never shows up in the request
// text, so it is compared field by field.
TEST(ArgumentsTest, ValidFormsBecomeRequests) {
  struct Case {
    // The defaults let a row stop early: a row of two parts expects no secret, no --json and no
    // --socket. Arguments are positional, so a row that expects a socket path has to spell out the
    // secret and json before it.
    Case(std::vector<std::string> given, std::string sent, Secret read = Secret::kNone,
         bool asJson = false, std::optional<std::string> path = std::nullopt)
        : arguments(std::move(given)),
          request(std::move(sent)),
          secret(read),
          json(asJson),
          socket(std::move(path)) {}
    std::vector<std::string> arguments;
    std::string request;  // The request as the service would receive it.
    Secret secret;
    bool json;
    // Empty when --socket was not given, which the comparison tells apart from a path that is an
    // empty string.
    std::optional<std::string> socket;
  };
  // Members stand in the order writeRequest gives them, not in the order typed: tunnel create
  // takes ZONE HOSTNAME DEST, yet dest comes before zone in the expected text. Two-word commands
  // become one hyphenated cmd, as "cf status" becomes "cf-status". add always asks for the real
  // credential, while edit does so only with --real. An option's value is the next argument
  // whatever it looks like, so --label takes "-dash", and a lone "-" is a positional.
  const Case kCases[] = {
      {{"add", "notes", "http://127.0.0.1:8080"},
       R"({"cmd":"add","label":"notes","dest":"http://127.0.0.1:8080"})",
       Secret::kReal},
      {{"add", "notes", "http://127.0.0.1:8080", "--scheme", "basic"},
       R"({"cmd":"add","label":"notes","dest":"http://127.0.0.1:8080","scheme":"basic"})",
       Secret::kReal},
      {{"edit", "abcd1234", "--scheme=raw"}, R"({"cmd":"edit","id":"abcd1234","scheme":"raw"})"},
      {{"show", "abcd1234"}, R"({"cmd":"show","id":"abcd1234"})"},
      {{"list"}, R"({"cmd":"list"})"},
      {{"remove", "abcd1234"}, R"({"cmd":"remove","id":"abcd1234"})"},
      {{"remove", "--yes", "notes"}, R"({"cmd":"remove","id":"notes"})"},
      {{"pause", "abcd1234"}, R"({"cmd":"pause","id":"abcd1234"})"},
      {{"resume", "abcd1234"}, R"({"cmd":"resume","id":"abcd1234"})"},
      {{"rotate", "abcd1234"}, R"({"cmd":"rotate","id":"abcd1234"})"},
      {{"activity"}, R"({"cmd":"activity"})"},
      {{"activity", "--follow"}, R"({"cmd":"activity"})"},
      {{"status"}, R"({"cmd":"status"})"},
      // Present but empty stays present: the service tells it from absent.
      {{"edit", "abcd1234", "--label", ""}, R"({"cmd":"edit","label":"","id":"abcd1234"})"},
      {{"edit", "--dest=http://localhost:9/x", "abcd1234", "--real", "--label", "-dash"},
       R"({"cmd":"edit","label":"-dash","dest":"http://localhost:9/x","id":"abcd1234"})",
       Secret::kReal},
      {{"cf", "status"}, R"({"cmd":"cf-status"})"},
      {{"cf", "connect"}, R"({"cmd":"cf-connect"})", Secret::kToken},
      {{"cf", "disconnect"}, R"({"cmd":"cf-disconnect"})"},
      {{"cf", "verify"}, R"({"cmd":"cf-verify"})"},
      {{"cf", "zones"}, R"({"cmd":"cf-zones"})"},
      {{"name-check", "example.com", "a.example.com"},
       R"({"cmd":"name-check","zone":"example.com","hostname":"a.example.com"})"},
      {{"tunnel", "create", "example.com", "a.example.com", "http://127.0.0.1:80"},
       R"({"cmd":"tunnel-create","dest":"http://127.0.0.1:80","zone":"example.com",)"
       R"("hostname":"a.example.com"})"},
      {{"tunnel", "list"}, R"({"cmd":"tunnel-list","connectors":true})"},
      {{"tunnel", "delete", "t-1"}, R"({"cmd":"tunnel-delete","id":"t-1"})"},
      // Global options before or after the command, in both spellings.
      {{"--json", "list"}, R"({"cmd":"list"})", Secret::kNone, true},
      {{"list", "--json", "--socket", "/s"}, R"({"cmd":"list"})", Secret::kNone, true, "/s"},
      {{"--socket=/run/x.sock", "cf", "zones"},
       R"({"cmd":"cf-zones"})",
       Secret::kNone,
       false,
       "/run/x.sock"},
      // After "--" everything is a positional, even what looks like an option.
      {{"show", "--", "--json"}, R"({"cmd":"show","id":"--json"})"},
      {{"add", "-", "http://127.0.0.1:1"},
       R"({"cmd":"add","label":"-","dest":"http://127.0.0.1:1"})",
       Secret::kReal},
  };
  // The clock argument is left at its default of 0, which is enough here because no row uses
  // --expires.
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const ParseOutcome outcome = parseArguments(c.arguments);
    // ASSERT ends the whole test at the first row that does not parse, since the invocation has a
    // meaning only for kRun. The streamed text then shows the usage error that came instead.
    ASSERT_EQ(outcome.kind, Kind::kRun) << outcome.text;
    // A comparison of whole strings: a member that is sent without having been asked for fails the
    // row just as a missing one does.
    EXPECT_EQ(control::writeRequest(outcome.invocation.request), c.request);
    EXPECT_EQ(outcome.invocation.secret, c.secret);
    EXPECT_EQ(outcome.invocation.json, c.json);
    EXPECT_EQ(outcome.invocation.socket, c.socket);
    // The expected flag is read from the row itself, so --yes must be the second argument of its
    // row: {"remove", "abcd1234", "--yes"} would expect false here. The size test comes first
    // because {"list"} has no second argument.
    EXPECT_EQ(outcome.invocation.yes, c.arguments.size() > 1 && c.arguments[1] == "--yes");
    // The same rule of place holds for --follow. The two activity rows expect equal requests, so
    // this flag is the one thing that tells them apart.
    EXPECT_EQ(outcome.invocation.follow, c.arguments.size() > 1 && c.arguments[1] == "--follow");
  }
}

// Refused command lines, with the whole message and the whole hint. The hint names the narrowest
// help that fits: the program's while no command is known, the group's for a bad cf or tunnel
// subcommand, and the command's own after that. A plain flag given a value, or --socket without
// one, gets the program's help even after a command.
TEST(ArgumentsTest, UsageErrorsSayWhatIsWrongAndWhereHelpIs) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
    std::string hint;
  };
  // Surplus arguments get a longer message where the command reads a secret: "list extra" is just
  // too many, while a third argument to add, or a second one to edit --real, is told about
  // standard input. None of those messages repeats the surplus word, so a mistyped secret is not
  // echoed. Scheme names match by case: "Basic" is refused where "basic" is accepted. An option
  // that the command does not have is reported as unknown even when its value would be valid
  // elsewhere, as with show and --scheme raw.
  const Case kCases[] = {
      {{}, "missing command", "Try 'mwkctl --help'."},
      {{"--json"}, "missing command", "Try 'mwkctl --help'."},
      {{"frobnicate"}, "unknown command 'frobnicate'", "Try 'mwkctl --help'."},
      {{"cf"}, "missing cf command", "Try 'mwkctl cf --help'."},
      {{"tunnel", "open"}, "unknown tunnel command 'open'", "Try 'mwkctl tunnel --help'."},
      {{"show"}, "missing ID", "Try 'mwkctl show --help'."},
      {{"add", "notes"}, "missing DEST", "Try 'mwkctl add --help'."},
      {{"tunnel", "create", "example.com", "a.example.com"},
       "missing DEST",
       "Try 'mwkctl tunnel create --help'."},
      {{"list", "extra"}, "too many arguments", "Try 'mwkctl list --help'."},
      {{"list", "--verbose"}, "unknown option '--verbose'", "Try 'mwkctl list --help'."},
      {{"show", "abcd1234", "--label", "x"},
       "unknown option '--label'",
       "Try 'mwkctl show --help'."},
      {{"add", "n", "http://127.0.0.1:1", "--scheme", "Basic"},
       "--scheme takes bearer, basic or raw",
       "Try 'mwkctl add --help'."},
      {{"show", "abcd1234", "--scheme", "raw"},
       "unknown option '--scheme'",
       "Try 'mwkctl show --help'."},
      {{"edit", "abcd1234"},
       "nothing to change: give --label, --dest, --real, --scheme or a POLICY option",
       "Try 'mwkctl edit --help'."},
      {{"remove", "abcd1234", "--yes=no"}, "option '--yes' takes no value", "Try 'mwkctl --help'."},
      {{"pause", "abcd1234", "--yes"}, "unknown option '--yes'", "Try 'mwkctl pause --help'."},
      {{"list", "--follow"}, "unknown option '--follow'", "Try 'mwkctl list --help'."},
      {{"status", "now"}, "too many arguments", "Try 'mwkctl status --help'."},
      {{"list", "--socket"}, "option '--socket' needs a value", "Try 'mwkctl --help'."},
      {{"list", "--socket="}, "option '--socket' needs a path", "Try 'mwkctl --help'."},
      {{"list", "--json=yes"}, "option '--json' takes no value", "Try 'mwkctl --help'."},
      // A secret where one would go on the command line is refused, never sent.
      {{"add", "notes", "http://127.0.0.1:8080", "s3cret"},
       "too many arguments: pass the real credential on standard input, never on the command "
       "line",
       "Try 'mwkctl add --help'."},
      {{"cf", "connect", "cfTok"},
       "too many arguments: pass the Cloudflare token on standard input, never on the command "
       "line",
       "Try 'mwkctl cf connect --help'."},
      {{"edit", "abcd1234", "--real", "s3cret"},
       "too many arguments: pass the real credential on standard input, never on the command "
       "line",
       "Try 'mwkctl edit --help'."},
      {{"edit", "abcd1234", "--real=s3cret"},
       "--real takes no value: pass the real credential on standard input",
       "Try 'mwkctl edit --help'."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const ParseOutcome outcome = parseArguments(c.arguments);
    // EXPECT is enough here, because text and hint are plain strings for any kind: all three are
    // compared and the loop goes on to the next row.
    EXPECT_EQ(outcome.kind, Kind::kUsageError);
    EXPECT_EQ(outcome.text, c.message);
    EXPECT_EQ(outcome.hint, c.hint);
  }
}

// Policy options in two tables: values that are turned into request members, then values and
// combinations that are refused. Both run with the same fixed clock.
TEST(ArgumentsTest, PolicyOptionsBecomeRequestMembers) {
  // The half second checks that the expiry comes out whole: 30d is 30 * 86400 = 2592000 s, and
  // 1700000000.5 + 2592000 = 1702592000.5 is expected as 1702592000.
  const double now = 1'700'000'000.5;
  struct Case {
    std::vector<std::string> arguments;
    std::string request;
  };
  // Methods and countries are sent in upper case ("get" as GET, "de" as DE), paths as typed. A
  // rate is split into a count and the seconds of its unit, so 60/min gives 60 and 60, and 5/s
  // gives 5 and 1. Lifting a policy is sent as an explicit zero or empty list, not by leaving the
  // member out: an edit with just --rate and --label sends nothing about the other policies.
  // Likewise --grace=0 is sent as 0.
  const Case kCases[] = {
      {{"add", "n", "http://127.0.0.1:1", "--expires", "30d", "--methods", "get,HEAD", "--paths",
        "/api,/v1", "--rate=60/min", "--countries", "de,FR"},
       R"({"cmd":"add","label":"n","dest":"http://127.0.0.1:1","expiresAt":1702592000,)"
       R"("methods":["GET","HEAD"],"paths":["/api","/v1"],"rateLimit":{"requests":60,)"
       R"("seconds":60},"countries":["DE","FR"]})"},
      {{"edit", "abcd1234", "--no-expiry", "--any-method", "--any-path", "--no-rate",
        "--any-country"},
       R"({"cmd":"edit","id":"abcd1234","expiresAt":0,"methods":[],"paths":[],)"
       R"("rateLimit":{"requests":0,"seconds":0},"countries":[]})"},
      {{"edit", "abcd1234", "--rate", "5/s", "--label", "x"},
       R"({"cmd":"edit","label":"x","id":"abcd1234","rateLimit":{"requests":5,"seconds":1}})"},
      {{"rotate", "abcd1234", "--grace", "1h"}, R"({"cmd":"rotate","id":"abcd1234","grace":3600})"},
      {{"rotate", "--grace=0", "abcd1234"}, R"({"cmd":"rotate","id":"abcd1234","grace":0})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    // The clock must be passed here: with the default of 0 the 30d row would give 2592000.
    const ParseOutcome outcome = parseArguments(c.arguments, now);
    ASSERT_EQ(outcome.kind, Kind::kRun) << outcome.text;
    EXPECT_EQ(control::writeRequest(outcome.invocation.request), c.request);
  }

  // Has no hint, so these rows pin the message alone.
  struct Refusal {
    std::vector<std::string> arguments;
    std::string message;
  };
  // DEST is just "d" in the add rows, and the message is still the one about the option. A list
  // with an empty element is refused whole: "GET,", "," and "" all fail. A rate needs its unit, so
  // "60" is not enough. The options that lift a policy belong to edit, hence --no-rate is unknown
  // to add, and giving a limit together with its opposite is an error instead of the last one
  // winning.
  const Refusal kRefusals[] = {
      {{"add", "n", "d", "--expires", "soon"},
       "--expires takes a duration like 30d or a date like 2027-03-01"},
      {{"add", "n", "d", "--methods", "GET,"}, "--methods takes names like GET,HEAD"},
      {{"add", "n", "d", "--paths", ""}, "--paths takes path prefixes like /api,/v1"},
      {{"add", "n", "d", "--rate", "60"}, "--rate takes a rate like 60/min"},
      {{"add", "n", "d", "--countries", ","}, "--countries takes country codes like DE,FR"},
      {{"add", "n", "d", "--rate"}, "option '--rate' needs a value"},
      {{"add", "n", "d", "--no-rate"}, "unknown option '--no-rate'"},
      {{"add", "n", "d", "--grace", "1h"}, "unknown option '--grace'"},
      {{"show", "abcd1234", "--methods", "GET"}, "unknown option '--methods'"},
      {{"edit", "abcd1234", "--rate", "1/s", "--no-rate"},
       "--rate and --no-rate cannot be combined"},
      {{"edit", "abcd1234", "--any-path=yes"}, "option '--any-path' takes no value"},
      {{"rotate", "abcd1234", "--grace", "soon"}, "--grace takes a duration like 1h"},
  };
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const ParseOutcome outcome = parseArguments(c.arguments, now);
    EXPECT_EQ(outcome.kind, Kind::kUsageError);
    EXPECT_EQ(outcome.text, c.message);
  }
}

// Help and version are found wherever they stand, before or after the command, and win over errors
// that the same line would otherwise give: "cf" alone is a usage error, "cf --help" is not.
TEST(ArgumentsTest, HelpAndVersionWinOverTheRest) {
  struct Case {
    std::vector<std::string> arguments;
    Kind kind;
    std::string begins;  // The start of the text to print.
  };
  // Rows that end in a line feed also pin the end of the usage line, so an option added to add,
  // rotate, edit or tunnel create fails here until its row is changed. The version rows stop after
  // the program name, which keeps them valid for any version.
  const Case kCases[] = {
      {{"--help"}, Kind::kHelp, "Usage: mwkctl [--socket PATH] [--json] COMMAND"},
      {{"-h"}, Kind::kHelp, "Usage: mwkctl [--socket PATH] [--json] COMMAND"},
      {{"add", "--help"},
       Kind::kHelp,
       "Usage: mwkctl [--socket PATH] [--json] add LABEL DEST [--scheme SCHEME] [--expires WHEN] "
       "[--methods LIST] [--paths LIST] [--rate N/UNIT] [--countries LIST]\n"},
      {{"rotate", "--help"},
       Kind::kHelp,
       "Usage: mwkctl [--socket PATH] [--json] rotate ID [--grace DURATION]\n"},
      // Help needs none of the command's arguments, and does not mind extra ones.
      {{"-h", "tunnel", "create"},
       Kind::kHelp,
       "Usage: mwkctl [--socket PATH] [--json] tunnel create ZONE HOSTNAME DEST\n"},
      {{"edit", "x", "y", "--help"},
       Kind::kHelp,
       "Usage: mwkctl [--socket PATH] [--json] edit ID [--label LABEL] [--dest DEST] [--real] "
       "[--scheme SCHEME] [--expires WHEN|--no-expiry] [--methods LIST|--any-method] [--paths "
       "LIST|--any-path] "
       "[--rate N/UNIT|--no-rate] [--countries LIST|--any-country]\n"},
      {{"cf", "--help"}, Kind::kHelp, "Usage:\n  mwkctl [--socket PATH] [--json] cf status\n"},
      {{"--version"}, Kind::kVersion, "mwkctl "},
      {{"list", "--version"}, Kind::kVersion, "mwkctl "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const ParseOutcome outcome = parseArguments(c.arguments);
    EXPECT_EQ(outcome.kind, c.kind);
    // substr shortens the count to what is there, so a text shorter than the expected start gives
    // a plain mismatch and does not throw.
    EXPECT_EQ(outcome.text.substr(0, c.begins.size()), c.begins);
    // Text to be printed brings its own final line feed, which the comparison of the start does
    // not reach in the longer texts.
    EXPECT_EQ(outcome.text.back(), '\n');
  }
}

// Compares complete help texts, where the test above looks only at how they begin. Any change of
// wording, order or column in these texts has to be made here too.
TEST(ArgumentsTest, UsageTextsListEveryCommandInItsPlace) {
  // The waiting time is put in from kReplyTimeout, so a new value needs no change here. The
  // sentence around it says minutes, so the constant has to count in minutes for the text to be
  // true.
  const std::string kProgram =
      "Usage: mwkctl [--socket PATH] [--json] COMMAND [ARGUMENTS]\n"
      "\n"
      "Drives mwk-service through its control socket.\n"
      "\n"
      "Connections:\n"
      "  add LABEL DEST [--scheme SCHEME] [POLICY]\n"
      "                             add a connection (real credential on standard input)\n"
      "  show ID                    show a connection and its stand-in key\n"
      "  list                       list the connections\n"
      "  remove ID [--yes]          remove a connection (asks first on a terminal)\n"
      "  pause ID                   turn the connection's key away until resumed\n"
      "  resume ID                  accept the connection's key again\n"
      "  edit ID [--label LABEL] [--dest DEST] [--real] [--scheme SCHEME] [POLICY]\n"
      "                             change a connection (--real: new credential on stdin)\n"
      "  rotate ID [--grace DURATION]\n"
      "                             give a connection a new stand-in key\n"
      "  activity [--follow]        today's figures and the recent requests\n"
      "  status                     whether all is well (exit status 1 when not)\n"
      "  metrics                    the service's counters since it started\n"
      "\n"
      "Cloudflare:\n"
      "  cf status|connect|disconnect|verify|zones\n"
      "                             the Cloudflare token (connect: token on standard input)\n"
      "  name-check ZONE HOSTNAME   whether HOSTNAME one level below ZONE is free\n"
      "  tunnel create ZONE HOSTNAME DEST\n"
      "  tunnel list\n"
      "  tunnel delete ID\n"
      "\n"
      "ID is a key id, or a label that names exactly one connection. SCHEME is bearer\n"
      "(the default), basic (credential user:password) or raw (the whole header value).\n"
      "\n"
      "POLICY narrows a key: --expires 30d|2027-03-01, --methods GET,HEAD, --paths /api,/v1,\n"
      "--rate 60/min, --countries DE,FR; edit lifts one with --no-expiry, --any-method,\n"
      "--any-path, --no-rate or --any-country.\n"
      "\n"
      "Options (before or after the command):\n"
      "  --socket PATH  the control socket; default $MWK_CONTROL_SOCKET, else\n"
      "                 ${XDG_STATE_HOME:-$HOME/.local/state}/moonwicket/control.sock\n"
      "  --json         print the service's reply line exactly as it came\n"
      "  -h, --help     show this help, or a command's (mwkctl add --help)\n"
      "  --version      show the version\n"
      "\n"
      "Secrets are never taken as arguments: pipe them in, or type them at the prompt.\n"
      "An empty secret is refused before anything is sent. A command waits up to " +
      std::to_string(kReplyTimeout.count()) +
      " minutes\n"
      "for the service's reply (Cloudflare commands may take that long).\n"
      "\n"
      "Exit status: 0 done; 1 the service refused the command, or status found something\n"
      "wrong; 2 usage error; 3 the service cannot be reached or gave no readable reply.\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string text;
  };
  // One row for each shape of help: the program, the two groups, and a single command. A group
  // lists one full usage line per subcommand and then points to their own help; a single command
  // has its usage line, a blank line and prose.
  const Case kCases[] = {
      {{"--help"}, kProgram},
      {{"cf", "-h"},
       "Usage:\n"
       "  mwkctl [--socket PATH] [--json] cf status\n"
       "  mwkctl [--socket PATH] [--json] cf connect\n"
       "  mwkctl [--socket PATH] [--json] cf disconnect\n"
       "  mwkctl [--socket PATH] [--json] cf verify\n"
       "  mwkctl [--socket PATH] [--json] cf zones\n"
       "\n"
       "See 'mwkctl cf COMMAND --help' for one command.\n"},
      {{"tunnel", "--help"},
       "Usage:\n"
       "  mwkctl [--socket PATH] [--json] tunnel create ZONE HOSTNAME DEST\n"
       "  mwkctl [--socket PATH] [--json] tunnel list\n"
       "  mwkctl [--socket PATH] [--json] tunnel delete ID\n"
       "\n"
       "See 'mwkctl tunnel COMMAND --help' for one command.\n"},
      {{"rotate", "--help"},
       "Usage: mwkctl [--socket PATH] [--json] rotate ID [--grace DURATION]\n"
       "\n"
       "Gives a connection a new stand-in key, printed alone on the last line; the old key\n"
       "stops working at once, or with --grace DURATION (1h, 7d; at most 30d) only then, so\n"
       "that clients can move over. An earlier key still in its grace period stops at once.\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const ParseOutcome outcome = parseArguments(c.arguments);
    EXPECT_EQ(outcome.kind, Kind::kHelp);
    EXPECT_EQ(outcome.text, c.text);
  }
}

// The names are those of Invocation::request.cmd, with hyphens, not the words typed. The answer
// does not follow from the prefix: name-check and the tunnel commands count as calls, while two of
// the cf commands do not.
TEST(ArgumentsTest, OnlyCloudflareCommandsGetASpinner) {
  for (const char* cmd : {"cf-connect", "cf-verify", "cf-zones", "name-check", "tunnel-create",
                          "tunnel-list", "tunnel-delete"}) {
    EXPECT_TRUE(callsCloudflare(cmd)) << cmd;
  }
  // cf-status and cf-disconnect are the rows that matter most: a test for names starting with
  // "cf-" would wrongly accept them.
  for (const char* cmd : {"add", "list", "activity", "cf-status", "cf-disconnect"}) {
    EXPECT_FALSE(callsCloudflare(cmd)) << cmd;
  }
}

}  // namespace
}  // namespace mwk::cli
