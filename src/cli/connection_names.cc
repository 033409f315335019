/*
 * Turns the name given for a connection into the id to send, by searching the items for an id
 * first and for labels second.
 */
#include "cli/connection_names.h"

namespace mwk::cli {

std::vector<std::string> idsLabelled(std::string_view label,
                                     const std::vector<control::ControlItem>& items) {
  std::vector<std::string> ids;
  for (const control::ControlItem& item : items) {
    if (item.label == label) ids.push_back(item.id);
  }
  return ids;
}

Resolution resolveConnection(std::string_view given,
                             const std::vector<control::ControlItem>& items) {
  // The whole list is searched before any label counts, so a label that spells another
  // connection's id cannot hide it.
  for (const control::ControlItem& item : items) {
    if (item.id == given) return {item.id, std::nullopt};
  }
  const std::vector<std::string> ids = idsLabelled(given, items);
  if (ids.empty()) return {std::string(given), std::nullopt};
  if (ids.size() == 1) return {ids.front(), std::nullopt};
  std::string list;
  for (const std::string& id : ids) list += (list.empty() ? "" : ", ") + id;
  // The id is still the label here, so look at error before using it.
  return {std::string(given), "the label '" + std::string(given) + "' names " +
                                  std::to_string(ids.size()) + " connections (" + list +
                                  "): give one of their ids"};
}

}  // namespace mwk::cli
