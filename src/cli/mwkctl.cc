/*
 * Carries out one parsed command line as exchanges over the control socket and turns the outcome
 * into an exit status. Status and follow branch off early to functions of their own. Other
 * commands pass through local checks, a lookup of the connections where an ID or a new label is
 * involved, a confirmation and the reading of a secret, and only then is the command itself sent.
 * Each of these steps edits the same request or leaves early, so their order matters. Results go
 * to `out`; prompts, warnings and errors go to `err`, which keeps piped output free of them.
 */
#include "cli/mwkctl.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "cli/activity_follow.h"
#include "cli/arguments.h"
#include "cli/connection_names.h"
#include "cli/control_client.h"
#include "cli/field_checks.h"
#include "cli/human_output.h"
#include "cli/secret_input.h"
#include "cli/socket_path.h"
#include "cli/spinner.h"
#include "cli/status_view.h"
#include "control/control_messages.h"
#include "core/descriptor.h"
#include "store/entry.h"

namespace mwk::cli {

using core::writeAll;

namespace {

// Returns the exit status so that a caller can report and leave in one statement. The message is
// written as given, so callers apply terminalText themselves.
int usage(int err, const std::string& message, const std::string& hint) {
  writeAll(err, "mwkctl: " + message + "\n" + hint + "\n");
  return kExitUsage;
}

// The connections as `list` gives them now; absent when it does not answer.
std::optional<std::vector<control::ControlItem>> currentConnections(const std::string& socketPath) {
  control::ControlRequest list;
  list.cmd = control::command::kList;
  const ExchangeResult listed = controlExchange(socketPath, control::writeRequest(list));
  // A failed lookup is not reported here. Callers treat the list as an aid and carry on without
  // it, and the main exchange then reports an unreachable service.
  if (!listed.ok) return std::nullopt;
  std::optional<control::ControlResponse> reply = control::readResponse(listed.reply);
  // A reply without items counts as no answer, which callers can tell apart from an empty list.
  if (!reply || !reply->ok || !reply->items) return std::nullopt;
  return std::move(reply->items);
}

// Commands whose ID names a connection (a label of exactly one connection works too).
bool namesConnection(std::string_view cmd) {
  using namespace control::command;
  // Add is left out because it has no ID to resolve; runMwkctl looks the connections up for it
  // separately, to compare labels.
  return cmd == kShow || cmd == kRemove || cmd == kPause || cmd == kResume || cmd == kEdit ||
         cmd == kRotate;
}

void warn(int err, const std::string& text) {
  writeAll(err, "mwkctl: warning: " + terminalText(text) + "\n");
}

// Asks on the terminal whether to remove the connection; true for an answer of y or yes.
bool confirmRemoval(int in, int err, const std::string& id,
                    const std::optional<std::vector<control::ControlItem>>& connections) {
  // Falls back to the bare ID when there is no list or the ID is not in it. With ID c1 labelled
  // api the prompt names c1 'api'.
  std::string name = id;
  if (connections) {
    for (const control::ControlItem& item : *connections) {
      if (item.id == id) name += " '" + item.label + "'";
    }
  }
  writeAll(err, "Remove connection " + terminalText(name) + "? [y/N] ");
  std::string answer;
  // Reads single bytes so that nothing after the newline is consumed. End of input or a read error
  // also ends the loop, and an empty answer means no.
  char c;
  while (::read(in, &c, 1) == 1 && c != '\n') answer += c;
  for (char& letter : answer) {
    if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
  }
  // The match is exact after lower-casing: YES removes, while "y " with a trailing space does not.
  return answer == "y" || answer == "yes";
}

// Unix time in seconds, with the fraction kept.
double wallClockNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// How long the follow and the status view wait for one reply: none of their commands is slow.
constexpr std::chrono::seconds kQuickReplyTimeout{10};

// `mwkctl status`: the replies of five commands on one screen. 0 all is well, 1 something is
// wrong (or refused), 3 the service cannot be reached.
int runStatus(const std::string& socketPath, bool json, bool color, int out, int err) {
  StatusInputs inputs;
  inputs.socketPath = socketPath;
  // The flag beside each command says whether its request also sets `connectors`.
  const std::pair<const char*, bool> kAsked[] = {{control::command::kMetrics, false},
                                                 {control::command::kList, false},
                                                 {control::command::kTunnelList, true},
                                                 {control::command::kCfStatus, false},
                                                 {control::command::kActivity, false}};
  // The commands run one after another. The first one that cannot be exchanged or read ends the
  // whole status without a partial screen, whereas a refusal is only noted.
  for (const auto& [cmd, connectors] : kAsked) {
    control::ControlRequest request;
    request.cmd = cmd;
    if (connectors) request.connectors = true;
    const ExchangeResult exchanged =
        controlExchange(socketPath, control::writeRequest(request), kQuickReplyTimeout);
    if (!exchanged.ok) {
      writeAll(err, "mwkctl: " + exchanged.failure + "\n");
      return kExitUnreachable;
    }
    std::optional<control::ControlResponse> reply = control::readResponse(exchanged.reply);
    if (!reply) {
      writeAll(err, "mwkctl: could not read the reply of the service at " + socketPath + "\n");
      return kExitUnreachable;
    }
    if (!reply->ok) {
      // The remaining commands are still asked, and assessStatus gets the refusal as "command:
      // reason".
      inputs.refusals.push_back(std::string(cmd) + ": " + reply->error.value_or("no reason given"));
      continue;
    }
    // As a string_view the comparison below looks at the characters; two plain char pointers would
    // be compared by address.
    const std::string_view name = cmd;
    // A reply that lacks the expected member leaves that input at its default.
    if (name == control::command::kMetrics && reply->metrics) inputs.metrics = *reply->metrics;
    if (name == control::command::kList && reply->items) inputs.connections = *reply->items;
    if (name == control::command::kTunnelList && reply->items) inputs.tunnels = *reply->items;
    // The Cloudflare state comes back in the reply's label; a missing one becomes an empty string.
    if (name == control::command::kCfStatus) inputs.cloudflare = reply->label.value_or("");
    if (name == control::command::kActivity && reply->stats) inputs.stats = *reply->stats;
  }
  const StatusReport report = assessStatus(inputs, color);
  if (json) {
    // The ordered type keeps "ok" ahead of "problems" in the output.
    const nlohmann::ordered_json verdict = {{"ok", report.problems.empty()},
                                            {"problems", report.problems}};
    // An indent of -1 keeps the JSON on one line. The replace handler substitutes invalid UTF-8 in
    // a problem text, where the default handler would throw.
    writeAll(out, terminalJson(verdict.dump(-1, ' ', false,
                                            nlohmann::ordered_json::error_handler_t::replace)) +
                      "\n");
  } else {
    writeAll(out, report.text);
  }
  return report.problems.empty() ? kExitOk : kExitRefused;
}

// Ends the follow on Ctrl-C (or SIGTERM): both are held back from the start and taken here, so
// that one arriving during an exchange ends the follow at the next wait.
bool waitUnlessInterrupted(std::chrono::milliseconds period) {
  // The signals must already be blocked, as follow does, for sigtimedwait to collect them instead
  // of their default action ending the process.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // Splits the period because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500 *
  // 1,000,000 = 500,000,000 ns.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(period);
  const timespec timeout{static_cast<time_t>(seconds.count()),
                         static_cast<long>((period - seconds).count() * 1'000'000)};
  // A taken signal gives its positive number, so the result is false and the follow stops. A
  // timeout gives -1, so the result is true and it goes on.
  return ::sigtimedwait(&stops, nullptr, &timeout) < 0;
}

int follow(const std::string& socketPath, bool json, bool color, int out, int err) {
  // Blocking comes before the first exchange; otherwise a Ctrl-C during it would kill the process
  // instead of staying pending until the next wait.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  // The socket path is captured by reference, which holds because `io` does not outlive this call.
  const FollowIo io{[&socketPath](const std::string& line) {
                      return controlExchange(socketPath, line, kQuickReplyTimeout);
                    },
                    waitUnlessInterrupted, out, err};
  return followActivity(io, json, color);
}

}  // namespace

int runMwkctl(const std::vector<std::string>& arguments,
              const platform::EnvironmentLookup& environment, int in, int out, int err) {
  const ParseOutcome parsed = parseArguments(arguments, wallClockNow());
  // Help, version and usage errors return before the socket path is looked up, so they work with
  // no environment set.
  switch (parsed.kind) {
    case ParseOutcome::Kind::kHelp:
    case ParseOutcome::Kind::kVersion:
      writeAll(out, parsed.text);
      return kExitOk;
    case ParseOutcome::Kind::kUsageError:
      return usage(err, parsed.text, parsed.hint);
    case ParseOutcome::Kind::kRun:
      break;
  }
  // A copy, since the steps below change the request: its ID, its hourly flag and its secret.
  Invocation invocation = parsed.invocation;
  const std::string hint = "Try 'mwkctl " + invocation.command + " --help'.";

  const std::optional<std::string> socketPath = controlSocketPath(invocation.socket, environment);
  if (!socketPath) {
    return usage(err, "no control socket: pass --socket PATH, or set MWK_CONTROL_SOCKET or HOME",
                 "Try 'mwkctl --help'.");
  }

  // Refers into `invocation`, so edits made through either name end up in the line that is sent.
  control::ControlRequest& request = invocation.request;
  const bool color = useColor(::isatty(out), environment("NO_COLOR"));
  // Status is no single request to the service, so it leaves before the checks and the one
  // exchange below.
  if (request.cmd == kStatusCommand) {
    return runStatus(*socketPath, invocation.json, color, out, err);
  }
  if (invocation.follow) return follow(*socketPath, invocation.json, color, out, err);
  // The human view draws today's hours; --json prints the plain reply.
  if (request.cmd == control::command::kActivity && !invocation.json) request.hourly = true;
  const bool adding = request.cmd == control::command::kAdd;
  // These checks need no service. They come first so that nobody types a secret for a command that
  // is then turned down; an error ends the command, a warning does not.
  if (adding || request.cmd == control::command::kEdit) {
    if (request.label) {
      if (auto error = checkLabel(*request.label)) return usage(err, *error, hint);
    }
    if (request.dest) {
      const DestinationCheck check = checkDestination(*request.dest);
      if (check.error) return usage(err, terminalText(*check.error), hint);
      if (check.warning) warn(err, *check.warning);
    }
  }
  // Looked up once: the label of an add, an ID that may be a label, the paused state of show.
  std::optional<std::vector<control::ControlItem>> connections;
  const bool named = namesConnection(request.cmd) && request.id;
  // Costs one extra exchange. If it fails, the ID goes out as typed and the service has to judge
  // it.
  if (adding || named) connections = currentConnections(*socketPath);
  if (named && connections) {
    Resolution resolution = resolveConnection(*request.id, *connections);
    if (resolution.error) return usage(err, terminalText(*resolution.error), hint);
    // From here on this is the connection's ID even if a label was typed; confirmRemoval and the
    // paused lookup below compare it with item.id.
    request.id = std::move(resolution.id);
  }
  if (adding && connections) {
    // An add must carry a label by now, as it is dereferenced without a test. A label already in
    // use brings a warning only, listing the IDs that have it, such as "c1, c2".
    const std::vector<std::string> ids = idsLabelled(*request.label, *connections);
    if (!ids.empty()) {
      std::string list;
      for (const std::string& id : ids) list += (list.empty() ? "" : ", ") + id;
      warn(err, "the label '" + *request.label + "' names a connection already (" + list +
                    "); adding another");
    }
  }
  // The question needs a terminal on both `in` and `err`. Without one, as in a script, the removal
  // goes ahead unasked, just as with invocation.yes. The confirmation stands last so that it runs
  // only when the other tests hold.
  if (request.cmd == control::command::kRemove && !invocation.yes && ::isatty(in) &&
      ::isatty(err) && !confirmRemoval(in, err, *request.id, connections)) {
    writeAll(err, "mwkctl: nothing removed\n");
    return kExitRefused;
  }

  // Read last, after every local refusal and the lookup.
  if (invocation.secret != Secret::kNone) {
    const bool token = invocation.secret == Secret::kToken;
    const std::string what = token ? "Cloudflare token" : "real credential";
    std::optional<std::string> secret =
        readSecret(in, err, token ? "Cloudflare API token: " : "Real credential: ");
    // An absent secret is a read error, with errno telling why; an empty one is a successful read
    // and is handled below.
    if (!secret) {
      return usage(err,
                   "could not read the " + what + " from standard input: " + std::strerror(errno),
                   hint);
    }
    // Nothing is sent without a secret: the service would only refuse it.
    if (secret->empty()) return usage(err, "no " + what + " on standard input", hint);
    // Only a credential is checked here, against the bearer scheme when the request names none. A
    // token goes out as read.
    if (!token) {
      if (auto error = checkCredential(*secret, request.scheme.value_or(store::scheme::kBearer))) {
        return usage(err, *error, hint);
      }
    }
    (token ? invocation.request.token : invocation.request.real) = std::move(*secret);
  }

  // Written only now, when the resolved ID and the secret are in the request.
  const std::string line = control::writeRequest(invocation.request);
  Spinner spinner(callsCloudflare(invocation.request.cmd) && ::isatty(err), err,
                  "waiting for Cloudflare...");
  // No timeout is given, unlike for status and follow, so controlExchange's own default applies.
  const ExchangeResult exchanged = controlExchange(*socketPath, line);
  // Stopped before any message below is written, since the spinner shares `err` with them.
  spinner.stop();
  if (!exchanged.ok) {
    writeAll(err, "mwkctl: " + exchanged.failure + "\n");
    return kExitUnreachable;
  }
  const std::optional<control::ControlResponse> reply = control::readResponse(exchanged.reply);
  if (!reply) {
    writeAll(err, "mwkctl: could not read the reply of the service at " + *socketPath + "\n");
    return kExitUnreachable;
  }
  // Prints the service's own reply, refusals included, on `out`; the exit status still tells them
  // apart. An unreadable reply has already ended above.
  if (invocation.json) {
    writeAll(out, terminalJson(exchanged.reply));
    return reply->ok ? kExitOk : kExitRefused;
  }
  if (!reply->ok) {
    writeAll(err, "mwkctl: " +
                      terminalText(reply->error.value_or(
                          "the service failed without saying why (its reply could not be "
                          "written)")) +
                      "\n");
    return kExitRefused;
  }
  const Display display = displayOf(invocation.request.cmd);
  Labels labels;
  // Fetched after the reply, to give renderReply the labels. If it fails, the activity is still
  // printed, with no labels.
  if (display == Display::kActivity) connections = currentConnections(*socketPath);
  // Stays absent unless the display is of one connection and the list contains its ID.
  std::optional<bool> paused;
  if (connections) {
    for (const control::ControlItem& item : *connections) {
      labels.emplace(item.id, item.label);
      if (display == Display::kShown && item.id == request.id) paused = item.paused;
    }
  }
  writeAll(out, renderReply(invocation.request, *reply, wallClockNow(), color, labels, paused,
                            utf8Locale(environment)));
  return kExitOk;
}

}  // namespace mwk::cli
