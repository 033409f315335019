#pragma once
// mwkctl's human output: aligned tables (widths in terminal columns), relative times, the
// activity view, and one short text per successful reply. Colour is added only when asked.
// Pure functions (local time from the process's time zone); safe on any thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "control/control_messages.h"
#include "platform/environment.h"

namespace mwk::cli {

// A text from the service made safe to print: valid UTF-8, every control character (C0, DEL,
// and C1, U+0080 to U+009F) shown as "?", so that nothing can move the cursor, break a line or
// send the terminal a command.
std::string terminalText(const std::string& text);

// A reply line for --json, safe for a terminal and still the same JSON: C1 characters, which
// JSON writers leave unescaped, written as \u0080 to \u009f. REQUIRES: valid UTF-8.
std::string terminalJson(const std::string& line);

// Colour when standard output is a terminal and NO_COLOR is unset or empty.
bool useColor(bool stdoutIsTerminal, const std::optional<std::string>& noColor);

// True when the locale's environment names UTF-8: the first of LC_ALL, LC_CTYPE and LANG that
// is set and not empty says "UTF-8" or "utf8" (in any case).
bool utf8Locale(const platform::EnvironmentLookup& environment);

enum class Style { kPlain, kGreen, kRed, kYellow };

// `text` in `style` when `color`, else as it is.
std::string colored(const std::string& text, Style style, bool color);

struct Cell {
  std::string text;
  Style style = Style::kPlain;
};

// Columns padded to the widest cell in grapheme clusters, two spaces apart, no trailing
// spaces; the header in bold when `color`. Control characters in cells are shown as "?".
std::string formatTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<Cell>>& rows, bool color);

// A tunnel's connector state for a table: running green, waiting-to-restart yellow, the others
// red, and ", flapping" (red) after the state of a connector that restarts too often; "-" for none.
Cell connectorCell(const std::optional<cloudflare::ConnectorHealth>& connector);

// "just now", "5 min ago", "3 h ago", "1 day ago", "2 days ago"; a time after `now` is "just now".
std::string relativeTime(double then, double now);

// Connection labels by key id, as `list` gives them now.
using Labels = std::map<std::string, std::string>;

// One character per element of `counts`, its height scaled to `largest`: "▁" for none, "▂" to
// "█" for more (`utf8`), else the digits "0" for none and "1" to "9" for more. Nonzero
// counts never draw as none.
std::string sparkline(const std::vector<std::int64_t>& counts, std::int64_t largest, bool utf8);

// Today's figures per connection, then its answers per hour today as sparklines (passed and
// turned away side by side, on one scale; when the reply carries them), then the recent events
// newest first; `now` in seconds since 1970 for the relative times. A connection's label comes
// from `labels`, else from its newest event that has one.
std::string renderActivity(const control::ControlResponse& reply, double now, bool color,
                           const Labels& labels = {}, bool utf8 = true);

// One event as a line of `mwkctl activity --follow`: time, outcome, label, country, request.
std::string followLine(const activity::ActivityEvent& event, bool color);

// The text on standard output for a successful `reply` to `request` (`labels`: activity only;
// `paused`: show only, from `list`, since the show reply never carries it).
// `utf8`: the terminal takes UTF-8 (the activity's sparklines).
std::string renderReply(const control::ControlRequest& request,
                        const control::ControlResponse& reply, double now, bool color,
                        const Labels& labels = {}, std::optional<bool> paused = std::nullopt,
                        bool utf8 = true);

}  // namespace mwk::cli
