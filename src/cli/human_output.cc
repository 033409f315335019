/*
 * Turns the service's replies and activity events into the text a person reads in the terminal.
 * renderReply picks the wording by command and hands lists to itemTable, activity to
 * renderActivity and metrics to renderMetrics. Tables meet in formatTable, which replaces control
 * characters, measures display columns and only then adds color, so that neither escape codes nor
 * wide characters break the alignment. Time, color and UTF-8 support come in as arguments; apart
 * from the time zone used for local times, the output depends on those arguments alone.
 */
#include "cli/human_output.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <map>

#include "cli/arguments.h"
#include "cli/metrics_view.h"
#include "cli/policy_options.h"
#include "control/control_messages.h"
#include "core/unicode_text.h"

namespace mwk::cli {
namespace {

constexpr char kReset[] = "\033[0m";

// Empty for kPlain, so callers test for it first and do not write a lone reset.
const char* styleCode(Style style) {
  switch (style) {
    case Style::kGreen:
      return "\033[32m";
    case Style::kRed:
      return "\033[31m";
    case Style::kYellow:
      return "\033[33m";
    case Style::kPlain:
      break;
  }
  return "";
}

std::string printable(const std::string& text) { return terminalText(text); }

// The second byte of a C1 character's UTF-8 form (C2 80 to C2 9F) at `at`.
bool c1At(const std::string& text, std::size_t at) {
  return at + 1 < text.size() && static_cast<unsigned char>(text[at]) == 0xC2 &&
         static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

std::string quoted(const std::optional<std::string>& text) {
  return "\"" + printable(text.value_or("")) + "\"";
}

// An empty text counts as absent, so a column never looks blank.
std::string orDash(const std::optional<std::string>& text) {
  return text && !text->empty() ? *text : "-";
}

// Rounds down, so -0.5 belongs to the second before the epoch and not to the epoch itself. Gives
// "?" when the time cannot be broken into calendar fields.
std::string localTime(double time) {
  const auto seconds = static_cast<std::time_t>(std::floor(time));
  std::tm parts{};
  if (::localtime_r(&seconds, &parts) == nullptr) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// When a key expires, in local time; "expired" once it has.
std::string expiryText(std::int64_t at, double now) {
  const std::string when = localTime(static_cast<double>(at));
  // A key whose time is exactly `now` has expired already; itemTable compares the same way, so its
  // red style and this text agree.
  return static_cast<double>(at) <= now ? when + " (expired)" : when;
}

// The policy lines of `show`, aligned with its other lines.
std::string policyLines(const store::Policy& policy, std::optional<std::int64_t> previousUntil,
                        double now) {
  // Joins with commas and no spaces, as in "GET,POST", and replaces control characters in the
  // result.
  auto joined = [](const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& element : list) text += (text.empty() ? "" : ",") + element;
    return printable(text);
  };
  // Only the limits that are set get a line, so an unrestricted key adds nothing to the output.
  std::string out;
  if (policy.expiresAt) out += "Expires " + expiryText(*policy.expiresAt, now) + "\n";
  if (policy.methods) out += "Methods " + joined(*policy.methods) + "\n";
  if (policy.paths) out += "Paths   " + joined(*policy.paths) + "\n";
  if (policy.rateLimit) out += "Rate    " + rateText(*policy.rateLimit) + "\n";
  if (policy.countries) out += "Country " + joined(*policy.countries) + "\n";
  // Once the grace period is over the old key is not mentioned at all.
  if (previousUntil && static_cast<double>(*previousUntil) > now) {
    out += "Old key works until " + localTime(static_cast<double>(*previousUntil)) + "\n";
  }
  return out;
}

// Every outcome but "passed" is red, including ones this code does not know.
Style outcomeStyle(const std::string& outcome) {
  return outcome == activity::outcome::kPassed ? Style::kGreen : Style::kRed;
}

}  // namespace

// The result is longer than it looks when colored, so pad the text before coloring it and do not
// measure it afterwards.
std::string colored(const std::string& text, Style style, bool color) {
  return color && style != Style::kPlain ? styleCode(style) + text + kReset : text;
}

// The first variable that is set and not empty decides, in the order in which the C library ranks
// them: LC_ALL=C with LANG=en_US.UTF-8 gives false. With none set the answer is false.
bool utf8Locale(const platform::EnvironmentLookup& environment) {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    std::optional<std::string> value = environment(name);
    if (!value || value->empty()) continue;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char may hold.
    for (char& c : *value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Both spellings occur, as in en_US.UTF-8 and C.utf8.
    return value->find("utf-8") != std::string::npos || value->find("utf8") != std::string::npos;
  }
  return false;
}

// Flapping is tested first, so a connector that is running at this moment but keeps restarting
// shows red and not green. States other than running and waiting to restart are red too.
Cell connectorCell(const std::optional<cloudflare::ConnectorHealth>& connector) {
  namespace state = cloudflare::connector_state;
  if (!connector) return {"-"};
  if (connector->flapping) return {connector->state + ", flapping", Style::kRed};
  if (connector->state == state::kRunning) return {connector->state, Style::kGreen};
  if (connector->state == state::kWaitingToRestart) return {connector->state, Style::kYellow};
  return {connector->state, Style::kRed};
}

namespace {

// Handles connections and zones by command and treats any other command as a list of tunnels. A
// reply without items reads the same as one with an empty list.
std::string itemTable(const control::ControlResponse& reply, const std::string& cmd, bool color,
                      double now) {
  const std::vector<control::ControlItem> items =
      reply.items.value_or(std::vector<control::ControlItem>{});
  std::vector<std::vector<Cell>> rows;
  if (cmd == control::command::kList) {
    if (items.empty()) return "No connections. Add one with: mwkctl add LABEL DEST\n";
    // EXPIRES and SCOPE only once some key is narrowed.
    bool narrowed = false;
    // One narrowed key is enough to give the whole table its two extra columns; the rows of the
    // other keys then carry "never" and their own scope summary, so that each row has as many
    // cells as the header.
    for (const auto& item : items) narrowed = narrowed || !item.policy.empty();
    for (const auto& item : items) {
      const bool paused = item.paused.value_or(false);
      rows.push_back({{item.id},
                      {item.label},
                      {item.dest},
                      {paused ? "yes" : "no", paused ? Style::kYellow : Style::kPlain}});
      if (!narrowed) continue;
      const auto& expiresAt = item.policy.expiresAt;
      const bool expired = expiresAt && static_cast<double>(*expiresAt) <= now;
      rows.back().push_back({expiresAt ? expiryText(*expiresAt, now) : "never",
                             expired ? Style::kRed : Style::kPlain});
      rows.back().push_back({scopeSummary(item.policy)});
    }
    if (narrowed) {
      return formatTable({"ID", "LABEL", "DEST", "PAUSED", "EXPIRES", "SCOPE"}, rows, color);
    }
    return formatTable({"ID", "LABEL", "DEST", "PAUSED"}, rows, color);
  }
  if (cmd == control::command::kCfZones) {
    if (items.empty()) return "No zones in this Cloudflare account.\n";
    for (const auto& item : items) rows.push_back({{item.id}});
    return formatTable({"ZONE"}, rows, color);
  }
  if (items.empty()) return "No tunnels.\n";
  // CONNECTOR and RESTARTS once the service reports connectors.
  bool connectors = false;
  // As with the narrowed keys, one item decides for the table, and items without a connector show
  // "-" in both columns.
  for (const auto& item : items) connectors = connectors || item.connector.has_value();
  for (const auto& item : items) {
    rows.push_back({{item.id}, {item.label}, {item.dest}});
    if (!connectors) continue;
    rows.back().push_back(connectorCell(item.connector));
    rows.back().push_back({item.connector ? std::to_string(item.connector->restarts) : "-"});
  }
  if (connectors) {
    return formatTable({"ID", "HOSTNAME", "SERVICE", "CONNECTOR", "RESTARTS"}, rows, color);
  }
  return formatTable({"ID", "HOSTNAME", "SERVICE"}, rows, color);
}

}  // namespace

// Makes text from elsewhere fit to print on one terminal line: control bytes, tab and line feed
// among them, become "?", so "\033[31m" comes out as "?[31m" and cannot change the terminal's
// state. The text is made valid UTF-8 first, since c1At relies on C2 being the lead byte of a
// two-byte character.
std::string terminalText(const std::string& text) {
  const std::string valid = core::toValidUtf8(text);
  std::string safe;
  safe.reserve(valid.size());
  for (std::size_t at = 0; at < valid.size(); ++at) {
    const auto byte = static_cast<unsigned char>(valid[at]);
    if (c1At(valid, at)) {
      safe += '?';
      // Both bytes of the C1 character go, and a single "?" stands for them.
      ++at;
    } else {
      safe += byte < 0x20 || byte == 0x7f ? '?' : valid[at];
    }
  }
  return safe;
}

std::string terminalJson(const std::string& line) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string safe;
  safe.reserve(line.size());
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (!c1At(line, at)) {
      safe += line[at];
      continue;
    }
    const auto code = static_cast<unsigned char>(line[at + 1]);
    safe += "\\u00";
    safe += kHex[code >> 4];
    safe += kHex[code & 0xF];
    ++at;
  }
  return safe;
}

// A NO_COLOR that is set but empty does not turn color off.
bool useColor(bool stdoutIsTerminal, const std::optional<std::string>& noColor) {
  return stdoutIsTerminal && (!noColor || noColor->empty());
}

// Works in two passes, as no line can be written before the widest cell of each column is known.
// The header becomes row 0 of `all`, so it takes part in the widths. Cells beyond the header's
// length are left out, and a row shorter than the header simply ends early.
std::string formatTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<Cell>>& rows, bool color) {
  std::vector<std::vector<Cell>> all;
  all.reserve(rows.size() + 1);
  std::vector<Cell> head;
  head.reserve(header.size());
  for (const auto& name : header) head.push_back({name});
  all.push_back(std::move(head));
  for (const auto& row : rows) {
    std::vector<Cell> safe;
    safe.reserve(row.size());
    // Done before measuring: the replacement can change a cell's width, and the padding must fit
    // what is really printed.
    for (const auto& cell : row) safe.push_back({printable(cell.text), cell.style});
    all.push_back(std::move(safe));
  }
  std::vector<std::size_t> widths(header.size(), 0);
  for (const auto& row : all) {
    for (std::size_t k = 0; k < row.size() && k < widths.size(); ++k) {
      // Counts terminal columns and not bytes, since a UTF-8 character can take several bytes and
      // a wide one two columns.
      widths[k] = std::max(widths[k], core::displayWidth(row[k].text));
    }
  }
  std::string out;
  for (std::size_t r = 0; r < all.size(); ++r) {
    std::string line;
    const auto& row = all[r];
    for (std::size_t k = 0; k < row.size() && k < widths.size(); ++k) {
      const Style style = r == 0 ? Style::kPlain : row[k].style;
      // With color on, the header is bold whatever its style; plain cells get no codes at all.
      const bool styled = color && (r == 0 || style != Style::kPlain);
      if (styled) line += r == 0 ? "\033[1m" : styleCode(style);
      line += row[k].text;
      if (styled) line += kReset;
      if (k + 1 < row.size()) {
        // Padding comes after the reset, so it is never styled, and the row's last cell gets none.
        // In a column 8 wide, "ID" is followed by 6 spaces and 2 more as the gap. The subtraction
        // cannot wrap, as widths[k] is the largest width in its column.
        line += std::string(widths[k] - core::displayWidth(row[k].text) + 2, ' ');
      }
    }
    out += line + "\n";
  }
  return out;
}

// Each unit is cut down, not rounded: 119 s is "1 min ago", and 90000 s is 25 hours and so "1 day
// ago". A time ahead of `now` gives a negative difference and reads "just now".
std::string relativeTime(double then, double now) {
  const double elapsed = now - then;
  if (elapsed < 60) return "just now";
  const auto minutes = static_cast<long long>(elapsed / 60);
  if (minutes < 60) return std::to_string(minutes) + " min ago";
  const long long hours = minutes / 60;
  if (hours < 24) return std::to_string(hours) + " h ago";
  const long long days = hours / 24;
  return std::to_string(days) + (days == 1 ? " day ago" : " days ago");
}

namespace {

// The method and path the proxy reported, "-" when it reported neither.
std::string requestText(const activity::ActivityEvent& event) {
  if (!event.method && !event.path) return "-";
  if (!event.method) return *event.path;
  return event.path ? *event.method + " " + *event.path : *event.method;
}

// Pads `text` with spaces to `columns` terminal columns.
std::string padded(const std::string& text, std::size_t columns) {
  const std::size_t width = core::displayWidth(text);
  // Longer text is kept whole, so it pushes the rest of its line to the right instead of losing
  // characters.
  return width >= columns ? text : text + std::string(columns - width, ' ');
}

}  // namespace

// Draws one character per count, scaled to `largest`: eight block heights with UTF-8, else the
// digits 0 to 9. Level 0 is kept for counts that are not positive.
std::string sparkline(const std::vector<std::int64_t>& counts, std::int64_t largest, bool utf8) {
  static constexpr const char* kBlocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  const int levels = utf8 ? 7 : 9;
  std::string line;
  for (const std::int64_t count : counts) {
    int level = 0;
    if (count > 0 && largest > 0) {
      // Rounded up, so that the smallest nonzero count still shows.
      const double share =
          static_cast<double>(std::min(count, largest)) / static_cast<double>(largest);
      // With `largest` 100, a count of 50 gives ceil(3.5) = 4 as a block and ceil(4.5) = 5 as a
      // digit, and a count of 1 gives level 1 in both. Capping the count at `largest` keeps the
      // level within kBlocks.
      level = std::max(1, static_cast<int>(std::ceil(share * levels)));
    }
    line += utf8 ? kBlocks[level] : std::string(1, static_cast<char>('0' + level));
  }
  return line;
}

// One event as a line of its own, for output that grows while it is read. The widths are fixed
// because later events are not known yet, so a long label shifts its own line only.
std::string followLine(const activity::ActivityEvent& event, bool color) {
  // Padded before coloring, so the escape codes do not count as columns.
  const std::string outcome = padded(event.outcome, 9);
  return localTime(event.time) + "  " + colored(outcome, outcomeStyle(event.outcome), color) +
         "  " + padded(printable(orDash(event.label)), 12) + "  " +
         padded(printable(orDash(event.country)), 7) + "  " + printable(requestText(event)) + "\n";
}

// Builds up to three tables: today's totals, the hourly lines and the recent requests. Each
// appears only when it has rows.
std::string renderActivity(const control::ControlResponse& reply, double now, bool color,
                           const Labels& labels, bool utf8) {
  const auto events = reply.events.value_or(std::vector<activity::ActivityEvent>{});
  const auto stats = reply.stats.value_or(std::vector<activity::ActivityStat>{});
  if (events.empty() && stats.empty()) return "No activity yet.\n";
  // Each id's label: its current one, else that of its newest event that has one (a connection
  // removed since).
  Labels known = labels;
  // emplace() does not replace an entry, so the labels passed in win over those in events, and
  // among events the first in the list wins; the choice of the newest label rests on the events
  // coming newest first.
  for (const auto& event : events) {
    if (event.id && event.label) known.emplace(*event.id, *event.label);
  }
  std::string out;
  if (!stats.empty()) {
    std::vector<std::vector<Cell>> rows;
    rows.reserve(stats.size());
    for (const auto& stat : stats) {
      const auto label = known.find(stat.id);
      rows.push_back({{label == known.end() ? "-" : label->second},
                      {stat.id},
                      {std::to_string(stat.passedToday)},
                      {std::to_string(stat.turnedAwayToday),
                       stat.turnedAwayToday > 0 ? Style::kRed : Style::kPlain},
                      {stat.lastUsed ? relativeTime(*stat.lastUsed, now) : "never"}});
    }
    out +=
        "Today\n" + formatTable({"LABEL", "ID", "PASSED", "TURNED AWAY", "LAST USED"}, rows, color);
    std::vector<std::vector<Cell>> hours;
    for (const auto& stat : stats) {
      // A connection without hourly counts is left out of the second table, though it still has
      // its row in the first.
      if (!stat.hourly) continue;
      std::vector<std::int64_t> passed, turnedAway;
      for (const activity::HourCount& hour : *stat.hourly) {
        passed.push_back(hour.passed);
        turnedAway.push_back(hour.turnedAway);
      }
      // Both lines of a connection share one scale, so they can be compared: with at most 20
      // passed and 2 turned away in an hour, the 2 is drawn at level 1, not at full height. The
      // scale is not shared between connections.
      const std::int64_t largest = std::max(
          passed.empty() ? 0 : *std::max_element(passed.begin(), passed.end()),
          turnedAway.empty() ? 0 : *std::max_element(turnedAway.begin(), turnedAway.end()));
      const auto label = known.find(stat.id);
      hours.push_back({{label == known.end() ? "-" : label->second},
                       {sparkline(passed, largest, utf8)},
                       {sparkline(turnedAway, largest, utf8)}});
    }
    if (!hours.empty()) {
      out += "\nToday by hour, from midnight\n" +
             formatTable({"LABEL", "PASSED", "TURNED AWAY"}, hours, color);
    }
  }
  if (!events.empty()) {
    std::vector<std::vector<Cell>> rows;
    rows.reserve(events.size());
    for (const auto& event : events) {
      rows.push_back({{localTime(event.time)},
                      {event.outcome, outcomeStyle(event.outcome)},
                      {orDash(event.label)},
                      {orDash(event.country)},
                      {requestText(event)}});
    }
    // The blank line separates the tables and is left out when the requests come first.
    if (!out.empty()) out += "\n";
    out += "Recent requests\n" +
           formatTable({"TIME", "OUTCOME", "LABEL", "COUNTRY", "REQUEST"}, rows, color);
  }
  return out;
}

// Gives the whole text for one reply, ending in a line feed. It expects a successful reply: fields
// that are absent turn into empty text or a default, not into an error.
std::string renderReply(const control::ControlRequest& request,
                        const control::ControlResponse& reply, double now, bool color,
                        const Labels& labels, std::optional<bool> paused, bool utf8) {
  const std::string& cmd = request.cmd;
  // Where the reply does not repeat the id, the one that was asked for is shown.
  const std::string id = printable(reply.id.value_or(request.id.value_or("")));
  const std::string dest = printable(reply.dest.value_or(""));
  const std::string standIn = printable(reply.standIn.value_or(""));
  switch (displayOf(cmd)) {
    case Display::kAdded: {
      const std::string added =
          "Added connection " + id + " " + quoted(reply.label) + " for " + dest;
      // The key stands alone on the last line in both forms, which makes it easy to copy; limits
      // go above it.
      if (reply.policy.empty()) return added + ". Its stand-in key:\n" + standIn + "\n";
      return added + ", narrowed:\n" + policyLines(reply.policy, {}, now) + "Its stand-in key:\n" +
             standIn + "\n";
    }
    case Display::kShown: {
      std::string shown = "ID     " + id + "\nLabel  " + printable(reply.label.value_or("")) +
                          "\nDest   " + dest + "\n";
      if (reply.scheme) shown += "Scheme " + printable(*reply.scheme) + "\n";
      // Comes from the caller, not from the reply; the line is left out when the caller does not
      // know.
      if (paused) shown += std::string("Paused ") + (*paused ? "yes" : "no") + "\n";
      return shown + policyLines(reply.policy, reply.previousUntil, now) + "Key    " + standIn +
             "\n";
    }
    case Display::kRotated: {
      // Without an end time for the old key there is no grace period, and the text says that it
      // has stopped working.
      const std::string old =
          reply.previousUntil
              ? "the old key works until " + localTime(static_cast<double>(*reply.previousUntil))
              : "the old key no longer works";
      return "New stand-in key for " + id + " " + quoted(reply.label) + "; " + old + ":\n" +
             standIn + "\n";
    }
    case Display::kItems:
      return itemTable(reply, cmd, color, now);
    case Display::kRemoved:
      return "Removed connection " + id + ".\n";
    case Display::kPaused:
      return "Paused connection " + id + ".\n";
    case Display::kResumed:
      return "Resumed connection " + id + ".\n";
    case Display::kUpdated:
      return "Updated connection " + id + " " + quoted(reply.label) + " for " + dest + ".\n";
    case Display::kActivity:
      return renderActivity(reply, now, color, labels, utf8);
    case Display::kCloudflareStatus:
      return "Cloudflare: " + printable(reply.label.value_or("")) + "\n";
    case Display::kConnected:
      return "Connected to Cloudflare; the token is stored.\n";
    case Display::kDisconnected:
      return "Disconnected from Cloudflare.\n";
    case Display::kVerified:
      return "The stored Cloudflare token works.\n";
    case Display::kNameCheck: {
      // A reply that does not say counts as taken, so a name is called available only when the
      // service said so.
      const bool available = reply.available.value_or(false);
      const std::string verdict = available ? "available" : "taken";
      const Style style = available ? Style::kGreen : Style::kRed;
      return printable(request.hostname.value_or("")) + " is " + colored(verdict, style, color) +
             ".\n";
    }
    case Display::kTunnelCreated:
      return "Created tunnel " + id + ": " + printable(reply.label.value_or("")) + " -> " + dest +
             "\n";
    case Display::kTunnelDeleted:
      return "Deleted tunnel " + id + ".\n";
    case Display::kMetrics:
      // A reply without metrics is rendered as an empty object.
      return renderMetrics(reply.metrics.value_or(nlohmann::ordered_json::object()), now, color);
    case Display::kStatus:  // Shown by the status view, never from one reply.
    case Display::kDone:
      break;
  }
  // Reached by break only. The switch has no default, so compilers that check enum switches can
  // point out a Display value added without a case.
  return "Done.\n";
}

}  // namespace mwk::cli
