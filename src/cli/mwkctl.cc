#include "cli/mwkctl.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>

#include "cli/arguments.h"
#include "cli/control_client.h"
#include "cli/human_output.h"
#include "cli/secret_input.h"
#include "cli/socket_path.h"
#include "cli/spinner.h"
#include "control/control_messages.h"
#include "core/descriptor.h"

namespace mwk::cli {

using core::writeAll;

namespace {

int usage(int err, const std::string& message, const std::string& hint) {
  writeAll(err, "mwkctl: " + message + "\n" + hint + "\n");
  return kExitUsage;
}

// Every connection's label now, for the activity view; empty when `list` does not answer.
Labels currentLabels(const std::string& socketPath) {
  Labels labels;
  control::ControlRequest list;
  list.cmd = control::command::kList;
  const ExchangeResult listed = controlExchange(socketPath, control::writeRequest(list));
  if (!listed.ok) return labels;
  const std::optional<control::ControlResponse> reply = control::readResponse(listed.reply);
  if (!reply || !reply->ok || !reply->items) return labels;
  for (const control::ControlItem& item : *reply->items) labels.emplace(item.id, item.label);
  return labels;
}

double wallClockNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int runMwkctl(const std::vector<std::string>& arguments,
              const platform::EnvironmentLookup& environment, int in, int out, int err) {
  const ParseOutcome parsed = parseArguments(arguments, wallClockNow());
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
  Invocation invocation = parsed.invocation;
  const std::string hint = "Try 'mwkctl " + invocation.command + " --help'.";

  const std::optional<std::string> socketPath = controlSocketPath(invocation.socket, environment);
  if (!socketPath) {
    return usage(err, "no control socket: pass --socket PATH, or set MWK_CONTROL_SOCKET or HOME",
                 "Try 'mwkctl --help'.");
  }

  if (invocation.secret != Secret::kNone) {
    const bool token = invocation.secret == Secret::kToken;
    const std::string what = token ? "Cloudflare token" : "real credential";
    std::optional<std::string> secret =
        readSecret(in, err, token ? "Cloudflare API token: " : "Real credential: ");
    if (!secret) {
      return usage(err,
                   "could not read the " + what + " from standard input: " + std::strerror(errno),
                   hint);
    }
    // Nothing is sent without a secret: the service would only refuse it.
    if (secret->empty()) return usage(err, "no " + what + " on standard input", hint);
    (token ? invocation.request.token : invocation.request.real) = std::move(*secret);
  }

  const std::string line = control::writeRequest(invocation.request);
  Spinner spinner(callsCloudflare(invocation.request.cmd) && ::isatty(err), err,
                  "waiting for Cloudflare...");
  const ExchangeResult exchanged = controlExchange(*socketPath, line);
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
  const bool color = useColor(::isatty(out), environment("NO_COLOR"));
  const bool activity = displayOf(invocation.request.cmd) == Display::kActivity;
  const Labels labels = activity ? currentLabels(*socketPath) : Labels{};
  writeAll(out, renderReply(invocation.request, *reply, wallClockNow(), color, labels));
  return kExitOk;
}

}  // namespace mwk::cli
