// Fuzz target for the control messages: any bytes as a request and as a reply.
// Properties: nothing crashes or throws; a request that reads is written on one line and reads
// back as the same request; a reply that reads is written (its texts were UTF-8 and its numbers
// finite), on one line, reads back the same and writes again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "control/control_messages.h"

using mwk::control::ControlRequest;
using mwk::control::ControlResponse;
using mwk::control::readRequest;
using mwk::control::readResponse;
using mwk::control::writeRequest;
using mwk::control::writeResponse;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (std::optional<ControlRequest> request = readRequest(bytes)) {
    std::string written = writeRequest(*request);
    if (written.find('\n') != std::string::npos) std::abort();
    std::optional<ControlRequest> back = readRequest(written + "\n");
    if (!back || !(*back == *request)) std::abort();
  }

  if (std::optional<ControlResponse> response = readResponse(bytes)) {
    std::optional<std::string> written = writeResponse(*response);
    if (!written || written->find('\n') != std::string::npos) std::abort();
    std::optional<ControlResponse> back = readResponse(*written);
    if (!back || !(*back == *response)) std::abort();
    if (writeResponse(*back) != written) std::abort();
  }
  return 0;
}
