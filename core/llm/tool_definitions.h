// The tool definitions of a request prefix as one shared value that never changes:
// the requests, snapshots and records of a session hold the same definitions without
// copying them, and the texts made from them (the function tools of a request body,
// the compact array that request digests hash) are written once.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace vesk::llm {

using Json = nlohmann::json;

class ToolDefinitions {
 public:
  ToolDefinitions();
  explicit ToolDefinitions(std::vector<Json> items);
  ToolDefinitions(std::initializer_list<Json> items);  // NOLINT(google-explicit-constructor)

  const std::vector<Json>& items() const;
  operator const std::vector<Json>&() const { return items(); }  // NOLINT: a read-only view
  // (Defined with the JSON type complete: a vector's members cannot be used on a
  // forward-declared element.)
  bool empty() const;
  size_t size() const;

  // The definitions as the request body's function tools (append_wire_tools).
  const std::string& wire_text() const;
  // The compact JSON array of the definitions as they are (prefix digests).
  const std::string& compact_text() const;

  // Equal definitions, found at once when both hold the same shared value.
  bool operator==(const ToolDefinitions& other) const;

 private:
  struct Shared;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace vesk::llm
