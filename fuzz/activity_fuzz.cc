// Fuzz target for the activity line reader: any bytes as one line and as a whole activity file.
// Properties: nothing crashes or throws; a line that decodes encodes again and reads back as the
// same event; a file yields at most 2000 events, each of which encodes; a logged path keeps at
// most 256 bytes, no query and no control byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "activity/activity_event.h"
#include "activity/activity_log.h"

using mwk::activity::ActivityEvent;
using mwk::activity::ActivityLog;
using mwk::activity::decodeActivityEvent;
using mwk::activity::encodeActivityEvent;
using mwk::activity::kActivityLimit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (std::optional<ActivityEvent> event = decodeActivityEvent(bytes)) {
    std::optional<std::string> line = encodeActivityEvent(*event);
    if (!line) std::abort();
    std::optional<ActivityEvent> back = decodeActivityEvent(*line);
    if (!back || !(*back == *event)) std::abort();
    if (encodeActivityEvent(*back) != line) std::abort();
  }

  const std::string path = mwk::activity::loggedPath(bytes);
  if (path.size() > mwk::activity::kLoggedPathBytes ||
      path.find_first_of(std::string_view("?#\x7f\0", 4)) != std::string::npos) {
    std::abort();
  }
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  }

  std::deque<ActivityEvent> tail = ActivityLog::readTail(bytes);
  if (tail.size() > kActivityLimit) std::abort();
  for (const ActivityEvent& event : tail) {
    if (!encodeActivityEvent(event)) std::abort();
  }
  return 0;
}
