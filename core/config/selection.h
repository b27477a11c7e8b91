// Which session a run opens, and the two trimmed-text helpers that decide it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::config {

// A new session, the most recent one, or one named by a reference text
// (an id, alias, prefix or title, resolved by the session listing).
struct SessionSelection {
  enum class Kind : unsigned char { New, MostRecent, Named };
  Kind kind = Kind::New;
  std::string reference;  // only for Named

  static SessionSelection new_session() { return {Kind::New, {}}; }
  static SessionSelection most_recent() { return {Kind::MostRecent, {}}; }
  static SessionSelection named(std::string ref) { return {Kind::Named, std::move(ref)}; }
  bool operator==(const SessionSelection&) const = default;
};

// A named selection carrying the trimmed name when that is not empty; else the most
// recent session when `continue_session` is set, else a new session.
SessionSelection text_source_from_setting(std::string_view session, bool continue_session);

// `text` unchanged (untrimmed) when its trimmed form is not empty; nothing otherwise.
std::optional<std::string> non_empty_text(std::string_view text);

}  // namespace vesk::config
