#pragma once
// Naming a connection on mwkctl's command line: by its key id, or by a label that names
// exactly one connection. Pure functions; safe on any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/control_messages.h"

namespace mwk::cli {

struct Resolution {
  std::string id;                    // The id to send (`given` itself when nothing matched).
  std::optional<std::string> error;  // A label that names more than one connection.
};

// `given` among the connections `items` (a `list` reply): an id wins over a label; a label of
// exactly one connection gives its id; a name that matches nothing is sent as given, so that
// the service answers for it.
Resolution resolveConnection(std::string_view given,
                             const std::vector<control::ControlItem>& items);

// The ids of the connections labelled `label`, in the order of `items`.
std::vector<std::string> idsLabelled(std::string_view label,
                                     const std::vector<control::ControlItem>& items);

}  // namespace mwk::cli
