/*
 * Reads setting text, where blank counts as absent: a session name is stored trimmed, while other
 * text is only tested by trimming and returned whole.
 */
#include "core/config/selection.h"

#include "core/base/text.h"

namespace vesk::config {

SessionSelection text_source_from_setting(std::string_view session, bool continue_session) {
  std::string_view name = text::trim(session);
  if (!name.empty()) return SessionSelection::named(std::string(name));
  return continue_session ? SessionSelection::most_recent() : SessionSelection::new_session();
}

std::optional<std::string> non_empty_text(std::string_view text) {
  if (text::trim(text).empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace vesk::config
