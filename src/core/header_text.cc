#include "core/header_text.h"

namespace mwk::core {

bool fitsInHeader(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace mwk::core
