#pragma once
// The launch record: the connectors this service started and has not yet seen end, one JSON
// object per line ({"pid":…,"startTime":…,"program":…}), in a file beside the control socket.
// A later run stops exactly those still running as the same process, and nothing else.
// Thread-safety: pure functions; safe on any thread.
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_launcher.h"

namespace mwk::connectors {

inline constexpr char kLaunchRecordName[] = "cloudflared.pids";

struct LaunchedConnector {
  platform::ProcessId pid = -1;
  platform::ProcessIdentity identity;
  friend bool operator==(const LaunchedConnector&, const LaunchedConnector&) = default;
};

std::string encodeLaunchRecord(const std::vector<LaunchedConnector>& launched);
// Every line that reads as a connector (a positive pid, a start time and a program); other
// lines are skipped.
std::vector<LaunchedConnector> decodeLaunchRecord(std::string_view bytes);

}  // namespace mwk::connectors
