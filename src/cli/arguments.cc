/*
 * Turns the words typed after mwkctl into one control request, or into help, version or
 * usage-error text. Two tables drive it: commands() holds the commands with their positionals and
 * texts, and kCommandOptions tells which command takes which option; parsing and usage read the
 * same rows. parseArguments() first sorts the arguments into positionals and options, then finds
 * the command, and then checks the options against it, which is why options may stand before or
 * after the command. A secret is not read here: the invocation just says which kind is still to be
 * supplied.
 */
#include "cli/arguments.h"

#include <map>
#include <span>
#include <string_view>

#include "cli/control_client.h"
#include "cli/policy_options.h"
#include "core/version.h"
#include "store/entry.h"

namespace mwk::cli {
namespace {

// The request field that a positional argument fills. A new value needs its case in setField(), or
// the argument would be dropped without a word.
enum class Field { kLabel, kDest, kId, kZone, kHostname };

// Where the program's usage lists a command.
enum class Section { kConnections, kCloudflare };

// One command, as a row of the table in commands(). The rows are filled by position, so the order
// of the members here is the order of the values there. `words` is matched against what the user
// typed, `cmd` is what goes into the request and what the option table's takers are compared with.
struct CommandForm {
  const char* words;  // As typed: "add", "cf connect".
  const char* cmd;    // The control command.
  std::vector<std::pair<Field, const char*>> positionals;
  // The secret the command needs in every case. The row of edit says kNone, because there --real
  // decides; parseArguments() sets it then.
  Secret secret;
  bool cloudflare;    // Talks to Cloudflare: a spinner is worth showing while it waits.
  Display display;    // How a successful reply is shown.
  Section section;    // Where the program's usage lists it,
  const char* line;   // and what it says there (nothing when empty; a folded group's says it).
  const char* about;  // The rest of the command's help, after the usage line.
};

// The table is built on the first call and lives until the program ends, so pointers to its rows
// can be kept. The order of the rows is the order in which the usage texts list the commands.
const std::vector<CommandForm>& commands() {
  using namespace control::command;
  static const std::vector<CommandForm> kCommands = {
      {"add",
       kAdd,
       {{Field::kLabel, "LABEL"}, {Field::kDest, "DEST"}},
       Secret::kReal,
       false,
       Display::kAdded,
       Section::kConnections,
       "add a connection (real credential on standard input)",
       "Adds a connection to DEST (http://127.0.0.1:PORT or http://localhost:PORT) and prints\n"
       "its stand-in key alone on the last line. The real credential is read from standard\n"
       "input (a trailing line feed is dropped), or asked for without echo on a terminal.\n"
       "  --scheme SCHEME      how the credential reaches DEST: bearer (the default; sent as\n"
       "                       Bearer CREDENTIAL), basic (CREDENTIAL is user:password, sent\n"
       "                       base64-encoded as Basic ...) or raw (CREDENTIAL is the whole\n"
       "                       Authorization value, such as token abc)\n"
       "The key can be narrowed to what the job needs:\n"
       "  --expires WHEN       refused from then on: a duration (90m, 12h, 30d, 2w) or the\n"
       "                       start of a local date (2027-03-01)\n"
       "  --methods LIST       only these methods pass (GET,HEAD)\n"
       "  --paths LIST         only these paths and those below them pass (/api,/v1)\n"
       "  --rate N/UNIT        at most N passing requests per s, min, h or day (60/min,\n"
       "                       100/10s); kept in memory, full again after a restart\n"
       "  --countries LIST     only requests from these countries pass (DE,FR); needs a\n"
       "                       proxy that reports CF-IPCountry\n"},
      {"show",
       kShow,
       {{Field::kId, "ID"}},
       Secret::kNone,
       false,
       Display::kShown,
       Section::kConnections,
       "show a connection and its stand-in key",
       "Shows a connection, whether it is paused, and its stand-in key (never its real\n"
       "credential). Wherever a command takes an ID, a label that names exactly one\n"
       "connection works too.\n"},
      {"list",
       kList,
       {},
       Secret::kNone,
       false,
       Display::kItems,
       Section::kConnections,
       "list the connections",
       "Lists the connections: ID, LABEL, DEST, PAUSED, and when a key is narrowed, when it\n"
       "EXPIRES and its SCOPE (methods, paths, rate, countries).\n"},
      {"remove",
       kRemove,
       {{Field::kId, "ID"}},
       Secret::kNone,
       false,
       Display::kRemoved,
       Section::kConnections,
       "remove a connection (asks first on a terminal)",
       "Removes a connection. On a terminal it asks first; --yes skips the question.\n"},
      {"pause",
       kPause,
       {{Field::kId, "ID"}},
       Secret::kNone,
       false,
       Display::kPaused,
       Section::kConnections,
       "turn the connection's key away until resumed",
       "Pauses a connection: its key is turned away until it is resumed.\n"},
      {"resume",
       kResume,
       {{Field::kId, "ID"}},
       Secret::kNone,
       false,
       Display::kResumed,
       Section::kConnections,
       "accept the connection's key again",
       "Resumes a paused connection.\n"},
      {"edit",
       kEdit,
       {{Field::kId, "ID"}},
       Secret::kNone,
       false,
       Display::kUpdated,
       Section::kConnections,
       "change a connection (--real: new credential on stdin)",
       "Changes a connection. Only the fields given change; at least one is needed:\n"
       "  --label LABEL   a new label\n"
       "  --dest DEST     a new destination\n"
       "  --real          a new real credential, read from standard input\n"
       "  --scheme SCHEME bearer, basic or raw (see mwkctl add --help)\n"
       "  --expires WHEN, --methods LIST, --paths LIST, --rate N/UNIT, --countries LIST\n"
       "                  narrow the key as with add (see mwkctl add --help)\n"
       "  --no-expiry, --any-method, --any-path, --no-rate, --any-country\n"
       "                  lift one of those limits\n"},
      {"rotate",
       kRotate,
       {{Field::kId, "ID"}},
       Secret::kNone,
       false,
       Display::kRotated,
       Section::kConnections,
       "give a connection a new stand-in key",
       "Gives a connection a new stand-in key, printed alone on the last line; the old key\n"
       "stops working at once, or with --grace DURATION (1h, 7d; at most 30d) only then, so\n"
       "that clients can move over. An earlier key still in its grace period stops at once.\n"},
      {"activity",
       kActivity,
       {},
       Secret::kNone,
       false,
       Display::kActivity,
       Section::kConnections,
       "today's figures and the recent requests",
       "Shows today's passed and turned-away requests and the last use per connection, each\n"
       "connection's requests per hour today side by side (blocks on a UTF-8 terminal, digits\n"
       "0 to 9 otherwise), then the recent requests, newest first.\n"
       "  --follow   print the last 10 requests since the service started, then each new one\n"
       "             as it comes (asking once a second), until Ctrl-C; with --json, one JSON\n"
       "             object per line\n"},
      {"status",
       kStatusCommand,
       {},
       Secret::kNone,
       false,
       Display::kStatus,
       Section::kConnections,
       "whether all is well (exit status 1 when not)",
       "Shows on one screen whether the service is all right: its version and uptime, the\n"
       "store and its counts, whether Cloudflare is connected, each tunnel's connector,\n"
       "today's passed and turned-away requests, and in plain words anything wrong: failed\n"
       "store reads or saves, activity that could not be written, dropped diagnostic lines,\n"
       "a connector that is flapping, stopped or has no program. Exit status 0 when all is\n"
       "well, 1 when something is wrong, 3 when the service cannot be reached, so that it\n"
       "serves as a health check.\n"},
      {"metrics",
       kMetrics,
       {},
       Secret::kNone,
       false,
       Display::kMetrics,
       Section::kConnections,
       "the service's counters since it started",
       "Shows the service's figures since it started: its version and uptime, the store, what\n"
       "failed, the guard's answers by status and outcome and how long they took, the control\n"
       "commands, and each tunnel's connector.\n"},
      {"cf status",
       kCfStatus,
       {},
       Secret::kNone,
       false,
       Display::kCloudflareStatus,
       Section::kCloudflare,
       "",
       "Tells whether a Cloudflare token is stored.\n"},
      {"cf connect",
       kCfConnect,
       {},
       Secret::kToken,
       true,
       Display::kConnected,
       Section::kCloudflare,
       "",
       "Checks a Cloudflare API token at Cloudflare and stores it. The token is read from\n"
       "standard input, or asked for without echo on a terminal.\n"},
      {"cf disconnect",
       kCfDisconnect,
       {},
       Secret::kNone,
       false,
       Display::kDisconnected,
       Section::kCloudflare,
       "",
       "Forgets the stored Cloudflare token; tunnels keep running.\n"},
      {"cf verify",
       kCfVerify,
       {},
       Secret::kNone,
       true,
       Display::kVerified,
       Section::kCloudflare,
       "",
       "Checks the stored Cloudflare token at Cloudflare.\n"},
      {"cf zones",
       kCfZones,
       {},
       Secret::kNone,
       true,
       Display::kItems,
       Section::kCloudflare,
       "",
       "Lists the zones of the Cloudflare account.\n"},
      {"name-check",
       kNameCheck,
       {{Field::kZone, "ZONE"}, {Field::kHostname, "HOSTNAME"}},
       Secret::kNone,
       true,
       Display::kNameCheck,
       Section::kCloudflare,
       "whether HOSTNAME one level below ZONE is free",
       "Tells whether HOSTNAME, one level below ZONE, is free.\n"},
      {"tunnel create",
       kTunnelCreate,
       {{Field::kZone, "ZONE"}, {Field::kHostname, "HOSTNAME"}, {Field::kDest, "DEST"}},
       Secret::kNone,
       true,
       Display::kTunnelCreated,
       Section::kCloudflare,
       "",
       "Publishes DEST (http://127.0.0.1:PORT or http://localhost:PORT) as HOSTNAME through a\n"
       "Cloudflare tunnel and starts its connector.\n"},
      {"tunnel list",
       kTunnelList,
       {},
       Secret::kNone,
       true,
       Display::kItems,
       Section::kCloudflare,
       "",
       "Lists the tunnels: ID, HOSTNAME, SERVICE, and the state of each tunnel's CONNECTOR\n"
       "(running, waiting-to-restart, stopped, no-program; flapping when it restarted more\n"
       "than 3 times in the last 10 minutes) with its RESTARTS since the service started.\n"},
      {"tunnel delete",
       kTunnelDelete,
       {{Field::kId, "ID"}},
       Secret::kNone,
       true,
       Display::kTunnelDeleted,
       Section::kCloudflare,
       "",
       "Stops a tunnel's connector and deletes the tunnel and its DNS record at Cloudflare.\n"},
  };
  return kCommands;
}

// Finds a row by its control command, where findCommand() goes by the typed words. Null when no
// command has that name.
const CommandForm* findCommandNamed(std::string_view cmd) {
  for (const CommandForm& form : commands()) {
    if (cmd == form.cmd) return &form;
  }
  return nullptr;
}

// The command groups, typed as two words ("cf connect"). A folded group takes one line of the
// program's usage, which says `line` of the whole group.
struct CommandGroup {
  std::string_view name;
  bool folded;
  const char* line;
};
// Each name here is the first word of the group's rows in commands(). A group that is not folded
// needs no line of its own, since its commands are listed one by one.
constexpr CommandGroup kGroups[] = {
    {"cf", true, "the Cloudflare token (connect: token on standard input)"},
    {"tunnel", false, ""},
};

// Matches the bare group name: "cf" finds the group, "cf status" gives null. parseArguments()
// relies on this to tell a group without its command from a complete one.
const CommandGroup* findGroup(std::string_view words) {
  for (const CommandGroup& group : kGroups) {
    if (words == group.name) return &group;
  }
  return nullptr;
}

// The group whose command `form` is; null when it is a single word.
const CommandGroup* groupOf(const CommandForm& form) {
  // Cuts at the first space: "cf connect" gives "cf", while "name-check" has no space and so
  // belongs to no group.
  const std::string_view words = form.words;
  const std::size_t space = words.find(' ');
  return space == std::string_view::npos ? nullptr : findGroup(words.substr(0, space));
}

// One option of some commands beyond the global ones.
struct CommandOption {
  std::string_view name;
  std::string_view value;   // What usage calls its value; empty for a switch.
  std::string_view takers;  // The commands that take it, separated by spaces.
  std::string_view lifts;   // The narrowing this switch lifts; usage shows them as one choice.
  bool policy;              // Narrows or lifts a key's limit: POLICY in the program's usage.
};
// What parsing accepts and what usage shows both come from these rows, but the value is put to use
// in parseArguments(): a row without code there would be accepted and have no effect. A new pair
// of a limit and its lifting switch also belongs in the list of pairs there that cannot be
// combined. --scheme is no policy option, so the program's usage spells it out.
constexpr CommandOption kCommandOptions[] = {
    {"--label", "LABEL", "edit", "", false},
    {"--dest", "DEST", "edit", "", false},
    {"--real", "", "edit", "", false},
    {"--scheme", "SCHEME", "add edit", "", false},
    {"--grace", "DURATION", "rotate", "", false},
    {"--yes", "", "remove", "", false},
    {"--follow", "", "activity", "", false},
    {"--expires", "WHEN", "add edit", "", true},
    {"--methods", "LIST", "add edit", "", true},
    {"--paths", "LIST", "add edit", "", true},
    {"--rate", "N/UNIT", "add edit", "", true},
    {"--countries", "LIST", "add edit", "", true},
    {"--no-expiry", "", "edit", "--expires", true},
    {"--any-method", "", "edit", "--methods", true},
    {"--any-path", "", "edit", "--paths", true},
    {"--no-rate", "", "edit", "--rate", true},
    {"--any-country", "", "edit", "--countries", true},
};

// Null when `name` is no command option.
const CommandOption* findOption(std::string_view name) {
  for (const CommandOption& option : kCommandOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Compares whole words, so a command whose name is just a part of another's does not match. For
// "add edit" and "edit", the first round compares "add" and moves to 4, the second finds no
// further space, takes the rest and matches.
bool takenBy(std::string_view takers, std::string_view cmd) {
  std::size_t at = 0;
  // `at` may equal the size, for an empty list: substr() allows that and gives an empty word.
  // After the last word `at` becomes size + 1, which ends the loop.
  while (at <= takers.size()) {
    std::size_t space = takers.find(' ', at);
    if (space == std::string_view::npos) space = takers.size();
    if (takers.substr(at, space - at) == cmd) return true;
    at = space + 1;
  }
  return false;
}

// The command as usage shows it: its words, its positionals and its options, each option with
// the switch that lifts it ("[--rate N/UNIT|--no-rate]"). `folded` shows the policy options as
// one "[POLICY]".
std::string synopsis(const CommandForm& form, bool folded = false) {
  std::string line = form.words;
  for (const auto& [field, name] : form.positionals) line += std::string(" ") + name;
  bool policy = false;
  for (const CommandOption& option : kCommandOptions) {
    // A lifting switch gets no bracket of its own; the inner loop below puts it beside the option
    // it lifts.
    if (!takenBy(option.takers, form.cmd) || !option.lifts.empty()) continue;
    if (folded && option.policy) {
      // However many policy options the command takes, they end up as one [POLICY] after the
      // others.
      policy = true;
      continue;
    }
    line += " [" + std::string(option.name);
    if (!option.value.empty()) line += " " + std::string(option.value);
    for (const CommandOption& lift : kCommandOptions) {
      // The switch must be taken by this command too: edit shows "[--rate N/UNIT|--no-rate]", add
      // just "[--rate N/UNIT]".
      if (lift.lifts == option.name && takenBy(lift.takers, form.cmd)) {
        line += "|" + std::string(lift.name);
      }
    }
    line += "]";
  }
  return policy ? line + " [POLICY]" : line;
}

// One line of the program's usage: `what` in the first column and `says` beside it, or below
// it when `what` is too wide.
std::string usageLine(const std::string& what, std::string_view says) {
  constexpr std::size_t kColumn = 27;
  std::string line = "  " + what;
  if (!says.empty()) {
    // Keeps at least two spaces between the columns. With 25 characters `what` is padded by 2 and
    // the text starts at column 29, counted from 0; with 26 the text moves to the next line,
    // indented by the same 29.
    line += what.size() + 2 > kColumn ? "\n" + std::string(kColumn + 2, ' ')
                                      : std::string(kColumn - what.size(), ' ');
    line += says;
  }
  return line + "\n";
}

// Shows the policy options one by one, unlike the program's usage, since this is where the user
// looks up their exact form.
std::string commandUsage(const CommandForm& form) {
  return "Usage: mwkctl [--socket PATH] [--json] " + synopsis(form) + "\n\n" + form.about;
}

std::string groupUsage(const std::string& group) {
  std::string text = "Usage:\n";
  for (const CommandForm& form : commands()) {
    // The added space makes the group name match as a whole word and not as the mere beginning of
    // a longer one.
    if (std::string_view(form.words).starts_with(group + " ")) {
      text += "  mwkctl [--socket PATH] [--json] " + synopsis(form) + "\n";
    }
  }
  return text + "\nSee 'mwkctl " + group + " COMMAND --help' for one command.\n";
}

// `words` must be spelled as in the table, two words joined by one space, which is how
// parseArguments() builds it. Null for a bare group name too, so the caller has to tell that case
// from an unknown command.
const CommandForm* findCommand(const std::string& words) {
  for (const CommandForm& form : commands()) {
    if (words == form.words) return &form;
  }
  return nullptr;
}

// Names a secret in error messages. Anything but kToken reads as the real credential, so the
// caller rules out kNone first.
std::string secretName(Secret secret) {
  return secret == Secret::kToken ? "the Cloudflare token" : "the real credential";
}

// Stores the text as typed; whether it is a usable destination, id or zone is not checked here.
void setField(control::ControlRequest& request, Field field, std::string value) {
  switch (field) {
    case Field::kLabel:
      request.label = std::move(value);
      break;
    case Field::kDest:
      request.dest = std::move(value);
      break;
    case Field::kId:
      request.id = std::move(value);
      break;
    case Field::kZone:
      request.zone = std::move(value);
      break;
    case Field::kHostname:
      request.hostname = std::move(value);
      break;
  }
}

// The hint points at the closest help there is: with "edit" it reads "Try 'mwkctl edit --help'.",
// with an empty command "Try 'mwkctl --help'.". For a group its name is passed, which leads to
// groupUsage().
ParseOutcome usageError(std::string message, const std::string& command = "") {
  ParseOutcome outcome;
  outcome.kind = ParseOutcome::Kind::kUsageError;
  outcome.text = std::move(message);
  outcome.hint = "Try 'mwkctl " + (command.empty() ? "" : command + " ") + "--help'.";
  return outcome;
}

}  // namespace

// Goes through the whole command table once per section, so a command is listed under its own
// section wherever its row stands.
std::string programUsage() {
  std::string text =
      "Usage: mwkctl [--socket PATH] [--json] COMMAND [ARGUMENTS]\n"
      "\n"
      "Drives mwk-service through its control socket.\n";
  for (const auto& [section, heading] : {std::pair{Section::kConnections, "Connections"},
                                         std::pair{Section::kCloudflare, "Cloudflare"}}) {
    text += std::string("\n") + heading + ":\n";
    // Remembers one group, which is enough while the rows of a folded group are not interrupted by
    // those of another folded group; otherwise its line would appear again.
    const CommandGroup* listed = nullptr;  // The folded group listed last.
    for (const CommandForm& form : commands()) {
      if (form.section != section) continue;
      const CommandGroup* group = groupOf(form);
      if (group == nullptr || !group->folded) {
        text += usageLine(synopsis(form, /*folded=*/true), form.line);
      } else if (group != listed) {
        // The group's commands as one choice: "cf status|connect|...".
        std::string choice;
        // Gathers the members from the whole table and cuts the group name and the space off each,
        // which for "cf" is 3 characters. The result "cf status|connect|disconnect|verify|zones"
        // has 41 characters, so usageLine() puts the group's text below it.
        for (const CommandForm& member : commands()) {
          if (groupOf(member) != group) continue;
          choice += (choice.empty() ? std::string(group->name) + " " : "|") +
                    std::string(member.words).substr(group->name.size() + 1);
        }
        text += usageLine(choice, group->line);
        listed = group;
      }
    }
  }
  // The timeout's count is printed as a bare number before the fixed word "minutes", so changing
  // the unit of kReplyTimeout means changing this text as well.
  return text +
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
}

// `cmd` is the control command, not the typed words. An unknown one gives false.
bool callsCloudflare(std::string_view cmd) {
  const CommandForm* form = findCommandNamed(cmd);
  return form != nullptr && form->cloudflare;
}

// Falls back to kDone for a command that has no row, so the caller gets a usable value in every
// case.
Display displayOf(std::string_view cmd) {
  const CommandForm* form = findCommandNamed(cmd);
  return form != nullptr ? form->display : Display::kDone;
}

// The order of the checks decides which message wins. A missing or unwanted option value ends
// parsing at once, even with --help present. After that come help, an unknown option, --version,
// the command, its options, the number of its arguments, and last the option values. `now` is the
// time that --expires is reckoned from, handed in so that the result depends on the arguments
// alone.
ParseOutcome parseArguments(const std::vector<std::string>& arguments, double now) {
  bool help = false, version = false, json = false;
  std::optional<std::string> socket;
  std::vector<std::string> positionals;
  // The commands' own options as typed (the last value wins), checked once the command is known.
  std::vector<std::string> commandOptions;
  // An entry means that the option was given; a switch has one with an empty text. Options that
  // the command does not take are in here too until the check against the command has refused
  // them.
  std::map<std::string, std::string> optionValues;
  std::optional<std::string> unknown;

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Everything after "--" is positional, so a label may begin with a dash.
    if (argument == "--") {
      positionals.insert(positionals.end(), arguments.begin() + i + 1, arguments.end());
      break;
    }
    // An empty argument and a lone "-" are positionals; an option needs a dash and at least one
    // more character.
    if (argument.size() < 2 || argument[0] != '-') {
      positionals.push_back(argument);
      continue;
    }
    // Splits at the first "=", so "--label=a=b" gives the value "a=b". Without one, find() returns
    // npos and substr() takes the whole argument as the name.
    const std::size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    std::optional<std::string> inlineValue;
    // "--label=" gives an empty value, which is not the same as none: the next argument is then
    // left alone.
    if (equals != std::string::npos) inlineValue = argument.substr(equals + 1);
    // The option's value: after "=", or the next argument.
    auto value = [&]() -> std::optional<std::string> {
      if (inlineValue) return inlineValue;
      // Takes the next argument whatever it looks like, so "--label --json" sets the label to
      // "--json". It also moves the loop's index past it, so value() may be called just once for
      // each option.
      if (i + 1 < arguments.size()) return arguments[++i];
      return std::nullopt;
    };
    const CommandOption* commandOption = findOption(name);
    if ((name == "--help" || name == "-h" || name == "--version" || name == "--json" ||
         (commandOption != nullptr && commandOption->value.empty())) &&
        inlineValue) {
      // Whoever types a value here has probably typed the credential itself, so the message says
      // where it belongs and does not repeat it. The hint names edit, the one command that takes
      // --real.
      if (name == "--real") {
        return usageError("--real takes no value: pass the real credential on standard input",
                          "edit");
      }
      return usageError("option '" + name + "' takes no value");
    }
    if (name == "--help" || name == "-h") {
      help = true;
    } else if (name == "--version") {
      version = true;
    } else if (name == "--json") {
      json = true;
    } else if (name == "--socket") {
      std::optional<std::string> given = value();
      if (!given) return usageError("option '" + name + "' needs a value");
      // Refused here, so a socket path that reaches the invocation is not empty; leaving the
      // option out keeps it unset.
      if (given->empty()) return usageError("option '--socket' needs a path");
      socket = std::move(given);
    } else if (commandOption != nullptr) {
      // Kept beside the map because the map sorts its names: this list keeps the typed order, so
      // the error names the first option that does not fit.
      commandOptions.push_back(name);
      if (!commandOption->value.empty()) {
        std::optional<std::string> given = value();
        if (!given) return usageError("option '" + name + "' needs a value");
        optionValues[name] = std::move(*given);
      } else {
        // The bare subscript creates the entry with an empty text, and that entry is what marks
        // the switch as given.
        optionValues[name];
      }
    } else if (!unknown) {
      // Just the first unknown option is kept, and it is not reported yet: --help still takes
      // precedence, and the hint can name the command once that is known.
      unknown = name;
    }
  }

  // The command: one word, or a group and its word.
  std::string words;
  std::size_t used = 0;
  if (!positionals.empty()) {
    words = positionals[0];
    used = 1;
    // A group takes the following word as its command: "tunnel create" with three more arguments
    // gives used = 2 and leaves three. Without a second word `words` stays the bare group name,
    // and used is 1.
    if (findGroup(words) != nullptr && positionals.size() > 1) {
      words += " " + positionals[1];
      used = 2;
    }
  }
  const CommandForm* form = findCommand(words);
  // True just for a bare group name, since two joined words match no group.
  const bool group = findGroup(words) != nullptr;

  // Comes before the checks of options and arguments, so "mwkctl add --help" works without LABEL
  // and DEST.
  if (help) {
    ParseOutcome outcome;
    outcome.kind = ParseOutcome::Kind::kHelp;
    if (form != nullptr) {
      outcome.text = commandUsage(*form);
    } else if (group) {
      outcome.text = groupUsage(words);
    } else if (words.empty()) {
      outcome.text = programUsage();
    } else {
      return usageError("unknown command '" + words + "'");
    }
    return outcome;
  }
  // Stands before the arguments are counted, because the value of an unknown option, typed as an
  // argument of its own, has landed among the positionals and would otherwise be reported as one
  // too many.
  if (unknown) return usageError("unknown option '" + *unknown + "'", form ? form->words : "");
  // Needs no command, and ignores one that was given, even one that does not exist.
  if (version) {
    ParseOutcome outcome;
    outcome.kind = ParseOutcome::Kind::kVersion;
    outcome.text = std::string("mwkctl ") + core::kVersion + "\n";
    return outcome;
  }
  if (words.empty()) return usageError("missing command");
  if (group) {
    return usageError("missing " + words + " command", words);
  }
  // Two words were used, so the first one is a known group and just the second is wrong; the hint
  // can therefore lead to the group's help.
  if (form == nullptr && used == 2) {
    return usageError("unknown " + positionals[0] + " command '" + positionals[1] + "'",
                      positionals[0]);
  }
  if (form == nullptr) return usageError("unknown command '" + words + "'");

  const bool edit = std::string_view(form->cmd) == control::command::kEdit;
  for (const std::string& option : commandOptions) {
    // findOption() cannot return null here, as parsing put names into the list just when it had
    // found them in the table.
    if (!takenBy(findOption(option)->takers, form->cmd)) {
      return usageError("unknown option '" + option + "'", form->words);
    }
  }
  // A view of the positionals without the one or two command words; it copies nothing, so
  // `positionals` has to outlive it and stay unchanged.
  const std::span<const std::string> given(positionals.begin() + used, positionals.end());
  if (given.size() < form->positionals.size()) {
    // The number given is also the index of the first one missing: name-check with one argument
    // gives 1, which is HOSTNAME.
    return usageError(std::string("missing ") + form->positionals[given.size()].second,
                      form->words);
  }
  if (given.size() > form->positionals.size()) {
    // The surplus argument may be a secret typed by mistake, so the message says where secrets go
    // and does not repeat the argument. The row of edit says kNone, yet edit can take a
    // credential, so it is treated as kReal here with or without --real.
    const Secret secret = edit ? Secret::kReal : form->secret;
    if (secret == Secret::kNone) {
      return usageError("too many arguments", form->words);
    }
    return usageError("too many arguments: pass " + secretName(secret) +
                          " on standard input, never on the command line",
                      form->words);
  }

  ParseOutcome outcome;
  outcome.kind = ParseOutcome::Kind::kRun;
  Invocation& invocation = outcome.invocation;
  invocation.command = form->words;
  invocation.request.cmd = form->cmd;
  // The tunnel list shows each connector's state.
  if (invocation.request.cmd == control::command::kTunnelList) {
    invocation.request.connectors = true;
  }
  // The checks above have made both lists equally long, so k is a valid index in either.
  for (std::size_t k = 0; k < given.size(); ++k) {
    setField(invocation.request, form->positionals[k].first, given[k]);
  }
  invocation.secret = form->secret;
  control::ControlRequest& request = invocation.request;
  // Null when the option was not given. An empty value gives a pointer as well, so testing the
  // pointer asks whether the option was typed, not whether it has a text; this is what makes it
  // work for switches.
  auto option = [&](const char* name) -> const std::string* {
    auto found = optionValues.find(name);
    return found == optionValues.end() ? nullptr : &found->second;
  };
  // Cannot overwrite a positional: add has LABEL and DEST as positionals, but --label and --dest
  // are taken by edit, whose single positional is the ID.
  if (const std::string* text = option("--label")) request.label = *text;
  if (const std::string* text = option("--dest")) request.dest = *text;
  // Replaces the kNone from the table, which also counts as a change in the check for an edit
  // without any.
  if (option("--real")) invocation.secret = Secret::kReal;
  if (const std::string* text = option("--scheme")) {
    if (!store::isKnownScheme(*text)) {
      return usageError("--scheme takes bearer, basic or raw", form->words);
    }
    request.scheme = *text;
  }
  // Setting and lifting the same limit in one edit is refused, as the order in which they were
  // typed is no longer known and neither could be preferred. Different limits may be mixed, such
  // as --rate with --any-path.
  for (const auto& [set, lift] :
       {std::pair{"--expires", "--no-expiry"}, std::pair{"--methods", "--any-method"},
        std::pair{"--paths", "--any-path"}, std::pair{"--rate", "--no-rate"},
        std::pair{"--countries", "--any-country"}}) {
    if (option(set) && option(lift)) {
      return usageError(std::string(set) + " and " + lift + " cannot be combined", form->words);
    }
  }
  // A reference into the outcome that is returned, so what is set below is already part of the
  // request. A limit without an option stays unset, which for edit means unchanged.
  store::Policy& policy = request.policy;
  if (const std::string* text = option("--expires")) {
    policy.expiresAt = parseExpiry(*text, now);
    if (!policy.expiresAt) {
      return usageError("--expires takes a duration like 30d or a date like 2027-03-01",
                        form->words);
    }
  }
  if (const std::string* text = option("--methods")) {
    policy.methods = parseList(*text, /*upper=*/true);
    if (!policy.methods) return usageError("--methods takes names like GET,HEAD", form->words);
  }
  if (const std::string* text = option("--paths")) {
    // The one list parsed with `upper` off, because the case of letters matters in URL paths.
    policy.paths = parseList(*text, /*upper=*/false);
    if (!policy.paths) return usageError("--paths takes path prefixes like /api,/v1", form->words);
  }
  if (const std::string* text = option("--rate")) {
    policy.rateLimit = parseRate(*text);
    if (!policy.rateLimit) return usageError("--rate takes a rate like 60/min", form->words);
  }
  if (const std::string* text = option("--countries")) {
    policy.countries = parseList(*text, /*upper=*/true);
    if (!policy.countries) {
      return usageError("--countries takes country codes like DE,FR", form->words);
    }
  }
  // Lifting a limit is a value of its own: 0, an empty list or a rate of 0 per 0. Leaving the
  // field unset would say that nothing changes. This has to come before the next check, or an edit
  // with --no-rate alone would be refused as having nothing to change.
  if (option("--no-expiry")) policy.expiresAt = 0;
  if (option("--any-method")) policy.methods = std::vector<std::string>{};
  if (option("--any-path")) policy.paths = std::vector<std::string>{};
  if (option("--no-rate")) policy.rateLimit = store::RateLimit{0, 0};
  if (option("--any-country")) policy.countries = std::vector<std::string>{};
  // Just edit can end up with nothing to do. The ID does not count as a change, while --real alone
  // does, through the secret set above.
  if (edit && !request.label && !request.dest && !request.scheme &&
      invocation.secret == Secret::kNone && policy.empty()) {
    return usageError(
        "nothing to change: give --label, --dest, --real, --scheme or a POLICY option",
        form->words);
  }
  // True for remove alone, and `follow` below for activity alone, since other commands given these
  // switches were refused earlier.
  invocation.yes = option("--yes") != nullptr;
  invocation.follow = option("--follow") != nullptr;
  if (const std::string* text = option("--grace")) {
    // The text is turned into a duration here, so a mistyped one is a usage error and the old key
    // is not touched.
    request.grace = parseDuration(*text);
    if (!request.grace) return usageError("--grace takes a duration like 1h", form->words);
  }
  invocation.json = json;
  invocation.socket = std::move(socket);
  return outcome;
}

}  // namespace mwk::cli
