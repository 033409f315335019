#pragma once
// The command line of mwkctl: global options, one subcommand per control command, and the
// usage texts. Parsing is pure (no I/O); the caller acts on the outcome.
// Pure values and functions; safe on any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/control_messages.h"

namespace mwk::cli {

// How mwkctl shows a successful reply.
enum class Display {
  kAdded,
  kShown,
  kRotated,
  kItems,
  kRemoved,
  kPaused,
  kResumed,
  kUpdated,
  kActivity,
  kCloudflareStatus,
  kConnected,
  kDisconnected,
  kVerified,
  kNameCheck,
  kTunnelCreated,
  kTunnelDeleted,
  kMetrics,
  kStatus,
  kDone
};

// Which secret a command reads from standard input (never from the command line).
enum class Secret { kNone, kReal, kToken };

// A command ready to run.
struct Invocation {
  std::string command;              // The subcommand as typed: "add", "cf connect", ...
  control::ControlRequest request;  // Everything but the secret, which is read later.
  Secret secret = Secret::kNone;
  bool json = false;
  std::optional<std::string> socket;  // --socket PATH.
  bool yes = false;                   // remove --yes: no question on a terminal.
  bool follow = false;                // activity --follow: new events until interrupted.

  friend bool operator==(const Invocation&, const Invocation&) = default;
};

struct ParseOutcome {
  enum class Kind { kRun, kHelp, kVersion, kUsageError };
  Kind kind = Kind::kUsageError;
  Invocation invocation;  // kRun.
  std::string text;       // kHelp: the usage text; kUsageError: the message, without "mwkctl: ".
  std::string hint;       // kUsageError: "Try 'mwkctl ... --help'."
};

// `arguments` without argument 0; `now` (Unix seconds) is where an --expires duration starts.
ParseOutcome parseArguments(const std::vector<std::string>& arguments, double now = 0);

// `mwkctl status` asks several control commands; this names it in Invocation::request.cmd.
inline constexpr char kStatusCommand[] = "status";

// The program's usage text (ends with a line feed).
std::string programUsage();
// True when control command `cmd` talks to Cloudflare (a spinner is worth showing).
bool callsCloudflare(std::string_view cmd);
// How the successful reply of control command `cmd` is shown (kDone for one mwkctl never sends).
Display displayOf(std::string_view cmd);

}  // namespace mwk::cli
