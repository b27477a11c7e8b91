// The one definition of a complete JSON-lines record, shared by everything that
// reads or repairs a journal: the tail repair before an append, the lossy reader,
// the conversation store's load and the start-up pairing scan. A line is a record
// when it holds exactly one JSON value, valid UTF-8, nested at most
// kJsonlMaxDepth deep, with nothing but JSON white space (space, tab, "\r", "\n")
// around it. Anything else (a byte-order mark in front, zero bytes left behind a
// record by a crash) is not a record, whoever looks at the line.
//
// simdjson is included here, so only the modules that read journals include this.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace vesk::session {

// The deepest nesting a record may have; deeper values are neither written nor read.
inline constexpr size_t kJsonlMaxDepth = 128;

// A parser set up for records (reuse one per scan: it keeps its buffers).
class JsonlRecordParser {
 public:
  JsonlRecordParser();

  // Parses `line` (without its "\n") as one record. `padded` says that at least
  // simdjson::SIMDJSON_PADDING readable bytes follow the line; otherwise the line is
  // copied. The element lives until the next parse.
  simdjson::simdjson_result<simdjson::dom::element> parse(std::string_view line,
                                                          bool padded = false);

  // True when `line` is one complete record.
  bool is_record(std::string_view line) { return parse(line).error() == simdjson::SUCCESS; }

 private:
  simdjson::dom::parser parser_;
};

// The nlohmann value of a parsed record. Non-negative integers become unsigned and
// a repeated key keeps its last value, as nlohmann's own parser does.
nlohmann::json record_to_json(simdjson::dom::element element);

}  // namespace vesk::session
