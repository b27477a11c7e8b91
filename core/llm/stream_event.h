// What a model response stream yields: stream events and whole tool calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>

#include "core/base/error.h"

namespace vesk::llm {

// One tool call from the model, always delivered whole. Built only by
// `build_tool_call` (tool_calls.h); setting `note` (and the internal `repaired`
// mark) and masking the arguments (`replace_tool_input`) are the only changes made
// after construction.
struct ToolCall {
  std::string name;  // never empty when built from stream deltas
  std::string id;    // may be empty when the model gave none
  // The arguments, always a JSON object. Shared and immutable so that copying a
  // call never copies its (possibly large) arguments. Null only in a
  // default-constructed call; read through `input_object()`.
  std::shared_ptr<const nlohmann::json> input;
  // Set when the model's arguments were unusable and `input` was replaced by the
  // empty object: the error that made them unusable, with its causes.
  std::optional<std::string> note;
  // One entry per top-level key of `input`: strings without quotes, null as "null",
  // booleans as "true"/"false", anything else as compact JSON text.
  std::map<std::string, std::string> args;
  // Internal only, never written to the wire or the conversation: the arguments
  // were cut off (an unterminated string, object or array) and closed by the
  // repair, so their last value may be incomplete. The tool batch refuses to run
  // writes built from such arguments.
  bool repaired = false;
  // Internal only: the first key the model gave twice within one object of its
  // arguments (`input` holds the last value). Every tool refuses such a call with its
  // argument reader's "duplicate field `x`", so that no tool runs on a value the model
  // may not have meant.
  std::optional<std::string> duplicate_field;

  // `*input`, or an empty object when `input` is null.
  const nlohmann::json& input_object() const;

  friend bool operator==(const ToolCall& a, const ToolCall& b);
};

// One event of a response stream. The alternatives keep their declared order.
struct StreamEvent {
  // A piece of the answer text; never empty.
  struct TextDelta {
    std::string text;
    bool operator==(const TextDelta&) const = default;
  };
  // A piece of the model's reasoning, "<think>" tags removed; never blank.
  struct ReasoningDelta {
    std::string text;
    bool operator==(const ReasoningDelta&) const = default;
  };
  // The provider's token usage; counts as sent, possibly negative.
  struct Usage {
    int64_t input_tokens = 0;  // uncached input
    int64_t output_tokens = 0;
    int64_t cache_read_tokens = 0;
    int64_t cache_creation_tokens = 0;
    bool operator==(const Usage&) const = default;
  };
  // The stream completed without usage information.
  struct UsageMissing {
    bool operator==(const UsageMissing&) const = default;
  };
  // The end of the response: the last non-empty finish reason, "" after a bare
  // "[DONE]", or "interrupted" when cancelled while reading.
  struct Finish {
    std::string reason;
    bool operator==(const Finish&) const = default;
  };
  // An error object the provider sent inside the stream; the stream goes on.
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  // The response so far is void and starts again (no producer here).
  struct Retry {
    bool operator==(const Retry&) const = default;
  };

  using Variant =
      std::variant<TextDelta, ReasoningDelta, ToolCall, Usage, UsageMissing, Finish, Error, Retry>;
  Variant value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
  bool operator==(const StreamEvent&) const = default;
};

// One item of a response stream: an event, or a failure of the transport or the
// decoder, after which the stream yields nothing more.
using StreamItem = Result<StreamEvent>;

// The kind of a stream's failure that refused the answer itself (a call that does not
// parse; text, reasoning or calls past their bound) rather than a stream that broke or
// ended too early: nothing of such an answer is an answer to send again.
inline constexpr ErrorKind kRefusedAnswer = ErrorKind::InvalidInput;

// Receives events one at a time; a failure stops the producer with that error.
using EventSink = std::function<Status(StreamEvent)>;

// A one-line text form of an event or item for logs and tests, e.g.
// `text "Hi"`, `tool_call Read id=c1 input={"path":"a"}`, `usage 1 2 3 4`,
// `finish "stop"`, `failure "stream ended before finish_reason"`.
std::string describe(const StreamEvent& event);
std::string describe(const StreamItem& item);

}  // namespace vesk::llm
