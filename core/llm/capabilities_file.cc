/*
 * Turns a session's image capability into JSON and back, and settles at session start which
 * capability the session runs under. Reading goes from the outside in: the record's fields, then
 * the capability's kind, then the limits if that kind takes images, and the first error ends it.
 * Writing follows the same shape, so a field added on one side needs its partner on the other. The
 * fingerprint ties this together: it is recomputed from what was read, compared with the stored
 * one, and then compared with what the configured model resolves to.
 */
#include "core/llm/capabilities_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base/json_fields.h"
#include "core/base/json_parser.h"
#include "core/base/json_writer.h"
#include "core/base/text.h"
#include "core/config/agent_config.h"
#include "core/session/state_file.h"

namespace vesk::llm {
namespace {

using Json = nlohmann::json;
using json::FieldReader;

// `value` gets its backquotes here, while `expected` brings its own because it may list several
// words: unknown variant `HIGH`, expected `low` or `high`.
Error unknown_variant(std::string_view value, std::string_view expected) {
  return Error(fmt::format("unknown variant `{}`, expected {}", value, expected));
}

// One enumerated string field; `words` are the accepted spellings, exact.
template <class E, size_t N>
Result<E> read_word(const FieldReader& r, std::string_view key,
                    const std::pair<std::string_view, E> (&words)[N], std::string_view expected) {
  auto s = r.string(key);
  if (!s) return fail(std::move(s.error()));
  // The comparison is exact, so "HIGH" does not find "high" and falls through to the error.
  // `expected` is written by hand at each call and has to be kept in step with `words`.
  for (const auto& [word, value] : words) {
    if (*s == word) return value;
  }
  return std::unexpected(unknown_variant(*s, expected));
}

constexpr std::pair<std::string_view, ImageMime> kMimeWords[] = {{"png", ImageMime::Png},
                                                                 {"jpeg", ImageMime::Jpeg},
                                                                 {"gif", ImageMime::Gif},
                                                                 {"webp", ImageMime::Webp}};
constexpr std::string_view kMimeExpected = "one of `png`, `jpeg`, `gif`, `webp`";

// Keeps the list as stored, with its order and its duplicates: webp, png, webp gives three
// entries. An empty array gives an empty list, and one bad item refuses the whole list.
Result<std::vector<ImageMime>> read_mime_list(const FieldReader& r) {
  auto v = r.value("allowed_mime");
  if (!v) return fail(std::move(v.error()));
  const Json& list = **v;
  if (!list.is_array()) return std::unexpected(json::invalid_type(list, "a sequence"));
  std::vector<ImageMime> out;
  out.reserve(list.size());
  for (const Json& item : list) {
    auto s = json::as_string(item);
    if (!s) return fail(std::move(s.error()));
    // The search compares spellings but yields a pointer to the whole pair, from which the enum
    // value is taken below. The end of the array means that no spelling matched.
    const auto* found = std::ranges::find(kMimeWords, *s, [](const auto& w) { return w.first; });
    if (found == std::end(kMimeWords)) return std::unexpected(unknown_variant(*s, kMimeExpected));
    out.push_back(found->second);
  }
  return out;
}

// Fields are read in a fixed order, so a record with several faults reports the first one in that
// order: detail, wire protocol, estimator, MIME list, the three counts, dimension, pixels.
Result<OpenAiChatImageUrlLimits> read_limits(const FieldReader& r) {
  OpenAiChatImageUrlLimits l;
  static constexpr std::pair<std::string_view, ImageDetail> kDetail[] = {
      {"low", ImageDetail::Low}, {"high", ImageDetail::High}};
  static constexpr std::pair<std::string_view, config::ImageWireProtocol> kWire[] = {
      {"open_ai_chat_image_url", config::ImageWireProtocol::OpenAiChatImageUrl}};
  static constexpr std::pair<std::string_view, config::ImageTokenEstimator> kEstimator[] = {
      {"open_ai_tile", config::ImageTokenEstimator::OpenAiTile}};
  auto detail = read_word(r, "detail", kDetail, "`low` or `high`");
  if (!detail) return fail(std::move(detail.error()));
  l.detail = *detail;
  // Wire protocol and estimator are read only to refuse other spellings; the values are not copied
  // into `l`. Each table has one entry, so nothing is lost, but a second entry would also need its
  // value stored here and written by capability_value.
  auto wire = read_word(r, "wire_protocol", kWire, "`open_ai_chat_image_url`");
  if (!wire) return fail(std::move(wire.error()));
  auto estimator = read_word(r, "token_estimator", kEstimator, "`open_ai_tile`");
  if (!estimator) return fail(std::move(estimator.error()));
  auto mime = read_mime_list(r);
  if (!mime) return fail(std::move(mime.error()));
  l.allowed_mime = std::move(*mime);
  // Pairs each key with the address of the field it fills. The braced list needs one common type,
  // so the fields in it must all be 64-bit; the 32-bit max_dimension is read on its own below.
  for (auto [key, field] :
       {std::pair{"max_images_per_request", &l.max_images_per_request},
        std::pair{"max_image_bytes_per_request", &l.max_image_bytes_per_request},
        std::pair{"max_image_bytes", &l.max_image_bytes}}) {
    auto n = r.u64(key);
    if (!n) return fail(std::move(n.error()));
    *field = *n;
  }
  // Read as 32 bits, so 4294967296, one more than the largest u32, is an error and does not wrap
  // to 0.
  auto dimension = r.u32("max_dimension");
  if (!dimension) return fail(std::move(dimension.error()));
  l.max_dimension = *dimension;
  auto pixels = r.u64("max_pixels");
  if (!pixels) return fail(std::move(pixels.error()));
  l.max_pixels = *pixels;
  return l;
}

Result<ImageInputCapability> read_capability(const Json& value) {
  const FieldReader r(value, "ImageInputCapability");
  if (auto ok = r.check_object(); !ok) return fail(std::move(ok.error()));
  static constexpr std::pair<std::string_view, ImageInputCapability::Kind> kKinds[] = {
      {"unsupported", ImageInputCapability::Kind::Unsupported},
      {"open_ai_chat_image_url", ImageInputCapability::Kind::OpenAiChatImageUrl}};
  auto kind = read_word(r, "kind", kKinds, "`unsupported` or `open_ai_chat_image_url`");
  if (!kind) return fail(std::move(kind.error()));
  // Returns before the limits are looked at, so {"detail":7,"kind":"unsupported"} is accepted
  // although that detail is not even a string.
  if (*kind == ImageInputCapability::Kind::Unsupported) return ImageInputCapability::unsupported();
  auto limits = read_limits(r);
  if (!limits) return fail(std::move(limits.error()));
  return ImageInputCapability::open_ai_chat_image_url(std::move(*limits));
}

nlohmann::ordered_json capability_value(const ImageInputCapability& capability) {
  // The ordered type keeps keys as they are inserted, so the order of the assignments below is the
  // order in the file; plain nlohmann::json would sort them by name.
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["kind"] = kind_word(capability.kind);
  // A capability without images is written as "kind" alone, which is all that read_capability asks
  // of it.
  if (!capability.supported()) return v;
  const OpenAiChatImageUrlLimits& l = capability.limits;
  v["detail"] = config::word(l.detail);
  // Written as constants, the counterpart of read_limits, which accepts no other word for these
  // two keys.
  v["wire_protocol"] = "open_ai_chat_image_url";
  v["token_estimator"] = "open_ai_tile";
  nlohmann::ordered_json mime = nlohmann::ordered_json::array();
  for (ImageMime m : l.allowed_mime) mime.push_back(config::word(m));
  v["allowed_mime"] = std::move(mime);
  v["max_images_per_request"] = l.max_images_per_request;
  v["max_image_bytes_per_request"] = l.max_image_bytes_per_request;
  v["max_image_bytes"] = l.max_image_bytes;
  v["max_dimension"] = l.max_dimension;
  v["max_pixels"] = l.max_pixels;
  return v;
}

// A missing file reads as empty; any other failure, and text that is not UTF-8, is
// an error.
Result<std::string> read_text_or_empty(base::FileOps& ops, const std::filesystem::path& path) {
  auto text = ops.read_file(path.string(), session::kMaxStateFileBytes);
  if (!text) {
    // Only a missing file may count as empty. If a permission or disk error did too, a legacy
    // session would look new and could be given image support.
    if (text.error().is_not_found()) return std::string();
    return fail(std::move(text.error()));
  }
  if (!text::is_valid_utf8(*text)) {
    return failf("failed to read {}: stream did not contain valid UTF-8", session::path_text(path));
  }
  return text;
}

// Sessions created before capabilities were frozen have history but no file; they
// never took images and must keep not taking them, whatever the model.
Result<bool> is_legacy_session(base::FileOps& ops, const session::SessionPaths& paths) {
  auto conversation = read_text_or_empty(ops, paths.conversation_path);
  if (!conversation) return fail(std::move(conversation.error()));
  // A line with anything but white space exists exactly when the whole text has
  // something that is not white space ("\n" being white space itself).
  if (!text::trim(*conversation).empty()) return true;
  // Reached only when the conversation is blank, so an unreadable events file does not stop a
  // session that has a conversation.
  auto events = read_text_or_empty(ops, paths.events_path);
  if (!events) return fail(std::move(events.error()));
  // A plain substring search: no line has to parse as JSON, and the word counts inside a message
  // text as well.
  return events->find("prefix_snapshot") != std::string::npos;
}

}  // namespace

std::filesystem::path model_capabilities_path(const session::SessionPaths& paths) {
  return paths.dir / "model-capabilities.json";
}

std::string model_capabilities_text(const SessionModelCapabilities& record) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["version"] = record.version;
  v["initial_model"] = record.initial_model;
  v["image_input"] = capability_value(record.image_input);
  // Copied from the record, not computed. The caller must have set it from this same image_input,
  // or the next load refuses the file with a fingerprint mismatch.
  v["capability_fingerprint"] = record.capability_fingerprint;
  return json::dump_pretty(v);
}

Result<SessionModelCapabilities> parse_model_capabilities(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(std::move(parsed.error()));
  const FieldReader r(*parsed, "SessionModelCapabilities");
  if (auto ok = r.check_object(); !ok) return fail(std::move(ok.error()));
  SessionModelCapabilities record;
  // Must be present and fit a u32, but its value is not compared with anything: a record with
  // version 2 is read like one with version 1.
  auto version = r.u32("version");
  if (!version) return fail(std::move(version.error()));
  record.version = *version;
  auto model = r.string("initial_model");
  if (!model) return fail(std::move(model.error()));
  record.initial_model = std::move(*model);
  auto input = r.value("image_input");
  if (!input) return fail(std::move(input.error()));
  auto capability = read_capability(**input);
  if (!capability) return fail(std::move(capability.error()));
  record.image_input = std::move(*capability);
  auto fingerprint = r.string("capability_fingerprint");
  if (!fingerprint) return fail(std::move(fingerprint.error()));
  record.capability_fingerprint = std::move(*fingerprint);
  return record;
}

Status write_model_capabilities(base::FileOps& ops, const std::filesystem::path& path,
                                const SessionModelCapabilities& record) {
  // The record holds the model's name, its capabilities and their fingerprint: no text
  // that could hold a key.
  return session::publish_state_file(ops, path, model_capabilities_text(record),
                                     base::SecretMask());
}

Result<std::shared_ptr<const SessionModelCapabilities>> load_model_capabilities(
    base::FileOps& ops, const config::AgentConfig& settings,
    const DefaultImageCapability& provider_default, const session::SessionPaths& paths) {
  const std::filesystem::path path = model_capabilities_path(paths);
  auto text = ops.read_file(path.string(), session::kMaxStateFileBytes);
  // Only a missing file leads to a new record. A snapshot that exists but cannot be read or parsed
  // ends in an error further down, so it is not replaced by a fresh decision.
  if (!text && text.error().is_not_found()) {
    auto legacy = is_legacy_session(ops, paths);
    if (!legacy) return fail(std::move(legacy.error()));
    SessionModelCapabilities record;
    if (*legacy) {
      record.version = 1;
      record.initial_model = settings.model;  // as configured: neither trimmed nor resolved
      record.image_input = ImageInputCapability::unsupported();
      // Computed after image_input is set, so that the mismatch check passes when the file is
      // loaded next time.
      record.capability_fingerprint = image_capability_fingerprint(record.image_input);
    } else {
      record = resolve_image_capability(settings.model, settings, provider_default);
    }
    // Written before it is returned: a session running on an unsaved record would be decided
    // afresh at its next start, perhaps for another model.
    if (auto written = write_model_capabilities(ops, path, record); !written) {
      return fail(std::move(written.error()));
    }
    return std::make_shared<const SessionModelCapabilities>(std::move(record));
  }
  if (!text) return fail(std::move(text.error()));
  const std::string shown = session::path_text(path);
  if (!text::is_valid_utf8(*text)) {
    return failf("failed to read {}: stream did not contain valid UTF-8", shown);
  }

  auto stored = parse_model_capabilities(*text);
  if (!stored) {
    return std::unexpected(std::move(stored).error().context(
        fmt::format("invalid model capabilities snapshot at {}", shown)));
  }
  // Catches a capability edited by hand: max_pixels changed from 16000000 to 16000001 no longer
  // fits the stored fingerprint. The strings are compared exactly, so upper-case hex digits fail
  // too. Only image_input enters the calculation, not the version or the model's name.
  if (image_capability_fingerprint(stored->image_input) != stored->capability_fingerprint) {
    return failf("model capabilities snapshot fingerprint mismatch at {}", shown);
  }
  // A session frozen without images skips this check, since any model can serve it. For the others
  // fingerprints are compared, not names, so a different name that resolves to the same limits is
  // accepted.
  if (stored->image_input.supported()) {
    const SessionModelCapabilities now =
        resolve_image_capability(settings.model, settings, provider_default);
    if (now.capability_fingerprint != stored->capability_fingerprint) {
      return failf(
          "model {} is incompatible with this session's frozen image capability {}; start a new "
          "session to use that model",
          settings.model, stored->capability_fingerprint);
    }
  }
  // The stored record is returned, not `now`, so initial_model still names the model the session
  // began with.
  return std::make_shared<const SessionModelCapabilities>(std::move(*stored));
}

}  // namespace vesk::llm
