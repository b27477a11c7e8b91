#include "core/llm/send.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>

#include "core/base/redact.h"
#include "core/base/text.h"

namespace vesk::llm {

using std::chrono::milliseconds;

// ---- Sending a chat request ----

bool is_retryable_status(int status) {
  switch (status) {
    case 408:
    case 409:
    case 425:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

namespace {

// A "retry-after" value in seconds: visible ASCII (tab allowed) that parses as an
// unsigned 64-bit decimal, with an optional leading "+". Dates and negative numbers
// do not count.
std::optional<uint64_t> parse_retry_after_seconds(std::string_view v) {
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return std::nullopt;
  }
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

namespace {

// What follows the shown part of an error body that is cut: after kErrorBodyShown bytes
// ("... (70000 bytes in all)"), or where the connection broke off ("(the response body
// was cut short after 500 bytes: ...)"). Text that runs into one of them may be cut.
constexpr std::string_view kBodyCutMark = "... (";
constexpr std::string_view kBodyBrokenMark = "the response body was cut short after";

// What of an error response's body `head` shows, `total` bytes having come, and more
// when `broken` (the body was broken off).
std::string received_body_text(const std::string& head, uint64_t total, bool broken,
                               std::string_view secret) {
  std::string text = vesk::text::lossy_utf8(head);
  // A key that goes on past the bytes read cannot be masked: its start is left out, or
  // the keys masked before it would bring it within the limit.
  if (total > head.size() || broken)
    text.resize(base::SecretMask({std::string(secret)}).settled_prefix(text));
  const std::string decoded = redact_secret(std::move(text), secret);
  // What is shown ends there, and so does each string of a JSON body (its message, type,
  // code...): a key's start at one of those ends (a server quoting the key cut off, or
  // the limit parting it) is masked as at the end of an answer.
  const base::SecretMask mask({std::string(secret)});
  if (total <= kErrorBodyShown) return mask.mask_ended_json(vesk::text::trim(decoded));
  // prefix_bytes drops a character that the limit cuts.
  const std::string_view shown =
      vesk::text::trim(vesk::text::prefix_bytes(decoded, kErrorBodyShown));
  return fmt::format("{}{}{} bytes in all)", mask.mask_ended_json(shown), kBodyCutMark, total);
}

// The text of an error response for "HTTP {}: {}": its first kErrorBodyShown bytes,
// trimmed, with its full size said when it is longer, `secret` masked before the cut (a
// key the cut parts would not be recognised after it). Only that much is kept in memory,
// however much the server sends. A body that ends before its end (the connection broken
// off, or nothing more coming for `idle`) is what came of it, said to be cut short.
// Fails (kind Cancelled) when `cancel` fires first.
Result<std::string> error_body_text(ResponseBody& body, std::string_view secret,
                                    const CancelToken& cancel,
                                    std::optional<std::chrono::seconds> idle) {
  std::string head;
  uint64_t total = 0;
  // A few bytes past the limit let the lossy reading see a character that straddles it
  // whole, and a key that straddles it whole.
  const size_t kept = kErrorBodyShown + 4 + secret.size();
  std::optional<std::string> broken;
  for (;;) {
    auto chunk = body.next_chunk(cancel, idle);
    if (!chunk) {
      if (chunk.error().kind() == ErrorKind::Cancelled) return fail(std::move(chunk.error()));
      broken = redact_secret(chunk.error().message(), secret);
      break;
    }
    if (!*chunk) break;
    if ((*chunk)->empty()) {
      broken = fmt::format("it stalled, nothing more came for {} seconds", idle->count());
      break;
    }
    total += (*chunk)->size();
    if (head.size() < kept) head.append(**chunk, 0, kept - head.size());
  }
  std::string text = received_body_text(head, total, broken.has_value(), secret);
  if (!broken) return text;
  const std::string why = fmt::format("{} {} bytes: {}", kBodyBrokenMark, total, *broken);
  return text.empty() ? why : fmt::format("{} ({})", text, why);
}

}  // namespace

std::string redact_secret(std::string text, std::string_view secret) {
  const base::SecretMask mask({std::string(secret)});
  if (!mask.occurs_in(text)) return text;
  return mask.mask(text);
}

milliseconds retry_delay_for_status(int status, std::optional<std::string_view> retry_after,
                                    uint32_t retries_so_far) {
  if (status == 429) {
    uint64_t secs = 2;
    if (retry_after) {
      if (auto parsed = parse_retry_after_seconds(*retry_after)) secs = *parsed;
    }
    return milliseconds(std::min<uint64_t>(secs, 10) * 1000);
  }
  return milliseconds(1000LL << std::min<uint32_t>(retries_so_far, 20));
}

std::expected<SentRequest, LlmRequestFailure> send_with_retries(HttpClient& client,
                                                                const ChatPost& post,
                                                                const CancelToken& cancel,
                                                                const SendReporter& reporter,
                                                                const SendOptions& options) {
  HttpRequest request;
  request.url = post.url;
  request.headers = {{"Content-Type", "application/json"},
                     {"Authorization", fmt::format("Bearer {}", post.api_key)}};
  request.body = post.body ? post.body : std::make_shared<const std::string>();

  // The error is the caller's to report, once: it may yet recover (a refusal of the
  // request as too long), and it ends the turn with it otherwise.
  auto give_up = [&](uint32_t attempt, Error error) {
    error = Error(error.kind(), redact_secret(error.message(), post.api_key));
    return std::unexpected(LlmRequestFailure{attempt, std::move(error)});
  };
  auto cancelled = [](uint32_t attempt) {
    return std::unexpected(
        LlmRequestFailure{attempt, Error(ErrorKind::Cancelled, "request cancelled")});
  };

  const auto start = std::chrono::steady_clock::now();
  uint32_t retries = 0;
  for (;;) {
    const uint32_t attempt =
        retries == std::numeric_limits<uint32_t>::max() ? retries : retries + 1;
    auto outcome = client.post(request, cancel);
    const bool may_retry =
        retries < kMaxRetries && std::chrono::steady_clock::now() - start <= options.retry_window;
    milliseconds delay{0};
    if (!outcome) {
      if (outcome.error().kind() == ErrorKind::Cancelled) return cancelled(attempt);
      Error error(outcome.error().kind(), redact_secret(outcome.error().message(), post.api_key));
      if (!may_retry) return give_up(attempt, std::move(error));
      delay = kSendFailureDelay;
    } else if (outcome->status < 400) {
      if (reporter.on_answer) reporter.on_answer();
      return SentRequest{std::move(*outcome), attempt};
    } else if (is_retryable_status(outcome->status) && may_retry) {
      delay = retry_delay_for_status(outcome->status, outcome->header("retry-after"), retries);
      outcome->body = ResponseBody();  // released unread
    } else {
      if (reporter.on_answer) reporter.on_answer();
      auto text = error_body_text(outcome->body, post.api_key, cancel, options.body_idle);
      if (!text) return cancelled(attempt);
      return give_up(attempt, Error(fmt::format("HTTP {}: {}", outcome->status, *text)));
    }
    const bool cancelled_first =
        options.wait ? options.wait(delay, cancel) : cancel.wait_for(delay);
    if (cancelled_first) return cancelled(attempt);
    ++retries;
    if (reporter.on_notice) {
      reporter.on_notice(
          redact_secret(fmt::format("Retrying ({}/{})...", retries, kMaxRetries), post.api_key));
    }
  }
}

// ---- Checks before sending ----

namespace {

constexpr std::array<std::string_view, 10> kOverflowPhrases = {
    "context_length_exceeded", "maximum context length",    "maximum context size",
    "context window exceeded", "exceeds the context window", "context length exceeded",
    "too many tokens",         "prompt is too long",        "input is too long",
    "max sequence length"};

}  // namespace

bool is_context_overflow_error(std::string_view text) {
  const std::string lower = vesk::text::ascii_lower(text);
  // A body the server will not take is too large for it in the same way: a smaller
  // request may pass.
  if (lower.starts_with("http 413:")) return true;
  return std::any_of(kOverflowPhrases.begin(), kOverflowPhrases.end(), [&](std::string_view phrase) {
    return lower.find(phrase) != std::string::npos;
  });
}

namespace {

// The phrases after which a refusal states its window; the number follows, possibly
// after white space.
constexpr std::array<std::string_view, 9> kWindowPhrases = {
    "maximum context length is",  "maximum context length of", "context length of",
    "available context size (",   "context size of",           "maximum context size is",
    "context window of",          "context window is",         "maximum model length of"};

}  // namespace

std::optional<uint64_t> stated_context_window(std::string_view text) {
  const std::string lower = vesk::text::ascii_lower(text);
  for (std::string_view phrase : kWindowPhrases) {
    for (size_t at = lower.find(phrase); at != std::string::npos;
         at = lower.find(phrase, at + 1)) {
      size_t i = at + phrase.size();
      while (i < lower.size() && lower[i] == ' ') ++i;
      uint64_t n = 0;
      bool digits = false;
      for (; i < lower.size(); ++i) {
        const char c = lower[i];
        if (c >= '0' && c <= '9') {
          const uint64_t d = static_cast<uint64_t>(c - '0');
          if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
          n = n * 10 + d;
          digits = true;
        } else if (!(digits && (c == ',' || c == '_') && i + 1 < lower.size() &&
                     lower[i + 1] >= '0' && lower[i + 1] <= '9')) {
          break;
        }
      }
      // Only a number shown whole: one that runs into the end of the text or into the
      // mark of a cut body may have lost its last digits (a window of 327 for 32768), and
      // so may one cut after a separator of its digits (131 of "131,072").
      const auto cut_at = [](std::string_view after) {
        return after.empty() || after.starts_with(kBodyCutMark) ||
               (after.starts_with(" (") && after.substr(2).starts_with(kBodyBrokenMark));
      };
      const std::string_view rest = std::string_view(lower).substr(i);
      const bool separator = rest.starts_with(',') || rest.starts_with('_');
      const bool whole = !cut_at(rest) && !(separator && cut_at(rest.substr(1)));
      if (digits && n > 0 && whole) return n;
    }
  }
  return std::nullopt;
}

bool has_image_part(std::span<const nlohmann::json> messages) {
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    auto content = m.find("content");
    if (content == m.end() || !content->is_array()) continue;
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      auto type = part.find("type");
      if (type != part.end() && type->is_string() &&
          type->get_ref<const std::string&>() == "image_url") {
        return true;
      }
    }
  }
  return false;
}

bool has_image_part(std::span<const session::MessageRef> messages) {
  return std::any_of(messages.begin(), messages.end(),
                     [](const session::MessageRef& m) { return m->has_image_url(); });
}

namespace {

template <class Message>
Status check_body_limit(std::span<const Message> messages, size_t body_size) {
  if (body_size > kRequestBodyLimit && has_image_part(messages)) {
    return failf(
        "request body exceeds the {} byte limit ({} bytes); reduce image count or size and "
        "retry",
        kRequestBodyLimit, body_size);
  }
  return {};
}

}  // namespace

Status check_request_body_limit(std::span<const nlohmann::json> messages, size_t body_size) {
  return check_body_limit(messages, body_size);
}

Status check_request_body_limit(std::span<const session::MessageRef> messages, size_t body_size) {
  return check_body_limit(messages, body_size);
}

std::string verbose_body_notice(std::string_view body) {
  // Only the head is shown, so only the head is decoded (a cut character at the end
  // of the window is whole in the full text and does not become a replacement mark).
  // 200 characters take at most 800 bytes; a few more keep a character cut at the
  // boundary intact.
  const std::string head =
      vesk::text::lossy_utf8(body.substr(0, std::min<size_t>(body.size(), 804)));
  return fmt::format("Request body ({}KB): {}...", body.size() / 1024,
                     vesk::text::prefix_chars(head, 200));
}

}  // namespace vesk::llm
