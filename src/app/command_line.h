#pragma once
// The command line of `mwk-service serve --guard PATH --control PATH [--control-owner UID]
// [--guard-group GROUP]`, and `mwk-service --help` and `--version` (`mwk-service store` is the
// store tools'). Pure functions; safe on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mwk::app {

inline constexpr char kUsage[] =
    "usage: mwk-service serve --guard PATH --control PATH [--control-owner UID]";

// What `--help` prints: the usage line, then every subcommand and option (the manual page
// mwk-service(8) must name each of them; a test checks it), and the directory layout the
// service accepts.
inline constexpr char kHelp[] =
    "usage: mwk-service serve --guard PATH --control PATH [--control-owner UID]\n"
    "                         [--guard-group GROUP] [--metrics-listen ADDRESS:PORT]\n"
    "       mwk-service store backup DEST | check | rekey [--new-key PATH]\n"
    "       mwk-service --help | --version\n"
    "\n"
    "Answers a reverse proxy on the guard socket, once per HTTP request, and front ends such\n"
    "as mwkctl on the control socket, until SIGTERM.\n"
    "\n"
    "  serve                run the service\n"
    "  --guard PATH         the guard socket, asked by the proxy (mode 0600)\n"
    "  --control PATH       the control socket, one line of JSON per connection (mode 0600)\n"
    "  --control-owner UID  hand the control socket to this user id\n"
    "  --guard-group GROUP  share the guard socket (mode 0660) and its own directory (0750)\n"
    "                       with GROUP, for a proxy that runs as a user of its own; the\n"
    "                       control socket, the store and its key are never shared\n"
    "  --metrics-listen ADDRESS:PORT\n"
    "                       answer GET /metrics over HTTP in the Prometheus text format,\n"
    "                       on a loopback address only (127.0.0.1:9464, [::1]:9464)\n"
    "  store backup|check|rekey\n"
    "                       the secret store's tools: a copy, a check, a new key (each\n"
    "                       has --help)\n"
    "  -h, --help           show this help\n"
    "  --version            show the version\n"
    "\n"
    "The service refuses to start when the directory of a socket or of the store, or the\n"
    "store file, belongs to another user (root excepted) or may be written by group or\n"
    "others: /tmp itself never holds its files. Missing socket directories are made, 0700.\n"
    "With --guard-group, the guard socket needs a directory apart from the control socket\n"
    "and the store. With --control-owner UID, put the control socket in a directory that UID\n"
    "can reach and that only root, the service's user or UID can write to: one of root's\n"
    "with mode 0711, say, or one of UID's own, mode 0700, that the service can reach.\n"
    "\n"
    "Environment: MWK_KEYCHAIN, MWK_KEYCHAIN_KEY, MWK_CLOUDFLARED, MWK_CF_API_BASE.\n"
    "See mwk-service(8).\n";

// What to print and leave with status 0 when `--help` or `-h`, or `--version`, stands alone
// on the line: kHelp, or "mwk-service " + kVersion. Absent for every other line, which is
// parseCommandLine's to read.
std::optional<std::string> informationAsked(const std::vector<std::string>& arguments);

// The element after the first one equal to `name`; absent when `name` is missing or last.
std::optional<std::string> option(std::string_view name, const std::vector<std::string>& arguments);

// An unsigned 32-bit decimal: ASCII digits with an optional leading sign ("+501"; "-" only
// before a zero value). Absent for anything else.
std::optional<std::uint32_t> parseOwner(std::string_view text);

struct CommandLine {
  std::string guardPath;
  std::string controlPath;
  std::optional<std::uint32_t> owner;
  std::optional<std::string> guardGroup;     // A group name or id, as given.
  std::optional<std::string> metricsListen;  // As given; metrics::parseListenAddress reads it.
};

// Absent on a usage failure (a --guard-group or --metrics-listen without its value too).
// `arguments` excludes the program path.
std::optional<CommandLine> parseCommandLine(const std::vector<std::string>& arguments);

}  // namespace mwk::app
