#include "core/session/server_window.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>
#include <utility>

#include "core/base/hash.h"
#include "core/base/json_fields.h"
#include "core/base/json_parser.h"
#include "core/base/json_writer.h"
#include "core/base/redact.h"
#include "core/session/state_file.h"

namespace vesk::session {

namespace fs = std::filesystem;

namespace {

// `server-window.json` holds two numbers and a digest: anything longer is not one of its
// files.
constexpr size_t kMaxServerWindowFileBytes = 4096;

int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string learned_window_server(std::string_view endpoint, std::string_view model) {
  return hash::sha256_hex(fmt::format("{}\n{}", endpoint, model));
}

LearnedWindow::LearnedWindow(fs::path path, std::shared_ptr<base::FileOps> ops, std::string server,
                             const StoredWindow& stored)
    : path_(std::move(path)),
      ops_(std::move(ops)),
      server_(std::move(server)),
      tokens_(stored.window),
      shown_(stored.window),
      accepted_(stored.accepted),
      learned_at_(stored.learned_at),
      accepted_at_(stored.accepted_at),
      others_window_(stored.others_window) {}

namespace {

// Lowers `value` to `tokens` (0 changes nothing); whether it lowered.
bool lower_to(std::atomic<uint64_t>& value, uint64_t tokens) {
  if (tokens == 0) return false;
  uint64_t current = value.load(std::memory_order_acquire);
  do {
    if (current != 0 && tokens >= current) return false;
  } while (!value.compare_exchange_weak(current, tokens, std::memory_order_acq_rel));
  return true;
}

// Raises `value` to `tokens` while it is not 0; whether it raised.
bool raise_to(std::atomic<uint64_t>& value, uint64_t tokens) {
  uint64_t current = value.load(std::memory_order_acquire);
  do {
    if (current == 0 || tokens <= current) return false;
  } while (!value.compare_exchange_weak(current, tokens, std::memory_order_acq_rel));
  return true;
}

}  // namespace

bool LearnedWindow::lower(uint64_t tokens) {
  const bool stored = lower_to(shown_, tokens);
  const bool lowered = lower_to(tokens_, tokens);
  if (stored) store(Stored::window);
  return lowered;
}

bool LearnedWindow::guess(uint64_t tokens) { return lower_to(tokens_, tokens); }

bool LearnedWindow::raise(uint64_t tokens) {
  const bool raised = raise_to(tokens_, tokens);
  if (raise_to(shown_, tokens)) store(Stored::window);
  return raised;
}

void LearnedWindow::accept(uint64_t tokens) {
  uint64_t current = accepted_.load(std::memory_order_acquire);
  do {
    if (tokens <= current) return;
  } while (!accepted_.compare_exchange_weak(current, tokens, std::memory_order_acq_rel));
  store(Stored::accepted);
}

void LearnedWindow::store(Stored changed) {
  std::lock_guard lock(write_mu_);
  const int64_t now = unix_seconds(std::chrono::system_clock::now());
  if (changed == Stored::window) {
    learned_at_ = now;
    others_window_ = false;
  } else {
    accepted_at_ = now;
    if (others_window_) return;
  }
  // A later value may have been stored already: the file takes the current ones, each
  // with the time it was learned at. A digest and numbers: nothing to mask.
  json::OrderedJson record = json::OrderedJson::object();
  record["server"] = server_;
  record["server_window"] = shown();
  record["learned_at"] = shown() != 0 ? learned_at_ : now;
  const uint64_t accepted = this->accepted();
  if (accepted != 0) {
    record["accepted"] = accepted;
    record["accepted_at"] = accepted_at_;
  }
  (void)publish_state_file(*ops_, path_, json::dump(record) + "\n", base::SecretMask());
}

namespace {

// The number `field` of `record` learned at its integer `at` within kLearnedWindowLifetime
// before `now`, with that time; none for anything else (a time still to come is a clock
// set back, or a planted file).
std::optional<std::pair<uint64_t, int64_t>> live_number(const json::OrderedJson& record,
                                                        std::string_view field,
                                                        std::string_view at, int64_t now) {
  const auto time = record.find(at);
  if (time == record.end() || !time->is_number_integer()) return std::nullopt;
  const int64_t learned = time->get<int64_t>();
  const int64_t age = now - learned;
  if (age < 0 || age > kLearnedWindowLifetime.count()) return std::nullopt;
  const auto value = record.find(field);
  if (value == record.end()) return std::nullopt;
  Result<uint64_t> number = json::as_u64(*value);
  if (!number) return std::nullopt;
  return std::pair(*number, learned);
}

}  // namespace

StoredWindow read_stored_window_json(std::string_view bytes, std::string_view server,
                                     std::chrono::system_clock::time_point now) {
  StoredWindow out;
  Result<json::OrderedJson> value = json::parse_strict_ordered(bytes);
  if (!value || !value->is_object()) return out;
  const auto named = value->find("server");
  if (named == value->end() || !named->is_string()) return out;
  const int64_t seconds = unix_seconds(now);
  if (named->get_ref<const std::string&>() != server) {
    const auto window = live_number(*value, "server_window", "learned_at", seconds);
    out.others_window = window && window->first != 0;
    return out;
  }
  if (const auto window = live_number(*value, "server_window", "learned_at", seconds)) {
    std::tie(out.window, out.learned_at) = *window;
  }
  if (const auto accepted = live_number(*value, "accepted", "accepted_at", seconds)) {
    std::tie(out.accepted, out.accepted_at) = *accepted;
  }
  return out;
}

uint64_t read_server_window_json(std::string_view bytes, std::string_view server,
                                 std::chrono::system_clock::time_point now) {
  return read_stored_window_json(bytes, server, now).window;
}

std::shared_ptr<LearnedWindow> open_learned_window(const fs::path& path,
                                                   std::shared_ptr<base::FileOps> ops,
                                                   std::string server,
                                                   std::shared_ptr<LearnedWindow> run) {
  // Read without waiting and without following a link: whatever stands there that is not
  // a small regular file is passed over like a damaged one.
  StoredWindow known;
  if (Result<std::string> text = ops->read_file(path.native(), kMaxServerWindowFileBytes)) {
    known = read_stored_window_json(*text, server, std::chrono::system_clock::now());
  }
  if (run) {
    run->lower(known.window);
    return run;
  }
  return std::make_shared<LearnedWindow>(path, std::move(ops), std::move(server), known);
}

std::string WindowCuts::key(std::string_view kind, std::string_view text, uint64_t detail) {
  return fmt::format("{}:{}:{}", kind, hash::sha256_hex(text), detail);
}

std::optional<std::string> WindowCuts::find(const std::string& key) const {
  std::lock_guard lock(mu_);
  const auto it = cuts_.find(key);
  if (it == cuts_.end()) return std::nullopt;
  return it->second;
}

void WindowCuts::keep(std::string key, std::string text) {
  std::lock_guard lock(mu_);
  cuts_.insert_or_assign(std::move(key), std::move(text));
}

}  // namespace vesk::session
