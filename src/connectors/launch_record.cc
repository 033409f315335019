/*
 * Writes launched connectors as newline-ended JSON objects and reads them back line by line. The
 * reader judges each line on its own, so a damaged or cut line costs that one connector and the
 * others still load. The two directions share three key names, which must change together.
 */
#include "connectors/launch_record.h"

#include <nlohmann/json.hpp>

namespace mwk::connectors {

std::string encodeLaunchRecord(const std::vector<LaunchedConnector>& launched) {
  std::string bytes;
  for (const LaunchedConnector& connector : launched) {
    const nlohmann::json line = {{"pid", connector.pid},
                                 {"startTime", connector.identity.startTime},
                                 {"program", connector.identity.program}};
    // The program path comes from the system; bytes that are not UTF-8 are replaced.
    bytes += line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    bytes.push_back('\n');
  }
  return bytes;
}

std::vector<LaunchedConnector> decodeLaunchRecord(std::string_view bytes) {
  std::vector<LaunchedConnector> launched;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    // A last line without a newline takes all that is left, so the loop still ends.
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    const nlohmann::json line = nlohmann::json::parse(piece, nullptr, false);
    if (!line.is_object()) continue;
    const auto pid = line.find("pid");
    const auto startTime = line.find("startTime");
    const auto program = line.find("program");
    if (pid == line.end() || !pid->is_number_integer() || startTime == line.end() ||
        !startTime->is_number_unsigned() || program == line.end() || !program->is_string()) {
      continue;
    }
    const auto id = pid->get<std::int64_t>();
    // The range is checked before the cast: 4294967297 is 2^32 + 1 and would narrow to 1 in 32
    // bits, the pid of another process.
    if (id <= 0 || id > 0x7FFFFFFF) continue;
    launched.push_back({static_cast<platform::ProcessId>(id),
                        {startTime->get<std::uint64_t>(), program->get<std::string>()}});
  }
  return launched;
}

}  // namespace mwk::connectors
