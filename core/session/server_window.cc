#include "core/session/server_window.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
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
                             uint64_t tokens)
    : path_(std::move(path)),
      ops_(std::move(ops)),
      server_(std::move(server)),
      tokens_(tokens),
      shown_(tokens) {}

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
  if (stored) store();
  return lowered;
}

bool LearnedWindow::guess(uint64_t tokens) { return lower_to(tokens_, tokens); }

bool LearnedWindow::lower_unconfirmed(uint64_t tokens) {
  lower_to(unconfirmed_, tokens);
  return lower_to(tokens_, tokens);
}

void LearnedWindow::confirm(uint64_t tokens) {
  uint64_t kept = unconfirmed_.load(std::memory_order_acquire);
  do {
    if (kept == 0 || tokens == 0 || tokens > kept) return;
  } while (!unconfirmed_.compare_exchange_weak(kept, 0, std::memory_order_acq_rel));
  lower(kept);
}

bool LearnedWindow::raise(uint64_t tokens) {
  // A window taken from refusals alone is no smaller than what the server took either.
  raise_to(unconfirmed_, tokens);
  const bool raised = raise_to(tokens_, tokens);
  if (raise_to(shown_, tokens)) store();
  return raised;
}

void LearnedWindow::accept(uint64_t tokens) {
  uint64_t current = accepted_.load(std::memory_order_acquire);
  while (tokens > current &&
         !accepted_.compare_exchange_weak(current, tokens, std::memory_order_acq_rel)) {
  }
}

void LearnedWindow::store() {
  std::lock_guard lock(write_mu_);
  // A later value may have been stored already: the file takes the current one. A
  // digest and numbers: nothing to mask.
  json::OrderedJson record = json::OrderedJson::object();
  record["server"] = server_;
  record["server_window"] = shown();
  record["learned_at"] = unix_seconds(std::chrono::system_clock::now());
  (void)publish_state_file(*ops_, path_, json::dump(record) + "\n", base::SecretMask());
}

uint64_t read_server_window_json(std::string_view bytes, std::string_view server,
                                 std::chrono::system_clock::time_point now) {
  Result<json::OrderedJson> value = json::parse_strict_ordered(bytes);
  if (!value || !value->is_object()) return 0;
  const auto named = value->find("server");
  if (named == value->end() || !named->is_string() ||
      named->get_ref<const std::string&>() != server) {
    return 0;
  }
  // Learned too long ago, or at a time still to come (a clock set back, a planted file):
  // given up either way.
  const auto at = value->find("learned_at");
  if (at == value->end() || !at->is_number_integer()) return 0;
  const int64_t age = unix_seconds(now) - at->get<int64_t>();
  if (age < 0 || age > kLearnedWindowLifetime.count()) return 0;
  const auto field = value->find("server_window");
  if (field == value->end()) return 0;
  Result<uint64_t> tokens = json::as_u64(*field);
  return tokens ? *tokens : 0;
}

std::shared_ptr<LearnedWindow> open_learned_window(const fs::path& path,
                                                   std::shared_ptr<base::FileOps> ops,
                                                   std::string server,
                                                   std::shared_ptr<LearnedWindow> run) {
  // Read without waiting and without following a link: whatever stands there that is not
  // a small regular file is passed over like a damaged one.
  uint64_t known = 0;
  if (Result<std::string> text = ops->read_file(path.native(), kMaxServerWindowFileBytes)) {
    known = read_server_window_json(*text, server, std::chrono::system_clock::now());
  }
  if (run) {
    run->lower(known);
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
