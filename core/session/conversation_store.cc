#include "core/session/conversation_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>

#include "core/async/fair_mutex.h"
#include "core/async/rw_mutex.h"
#include "core/base/json_parser.h"
#include "core/base/json_writer.h"
#include "core/base/regular_file.h"
#include "core/base/text.h"
#include "core/session/messages.h"
#include "core/session/jsonl.h"
#include "core/session/jsonl_record.h"

namespace vesk::session {

static_assert(kJsonlLinePadding >= simdjson::SIMDJSON_PADDING);

namespace {

// Large enough that a long conversation is read in a few hundred calls, small enough
// that a load from a late start index does not hold the whole file in memory.
constexpr size_t kScanChunk = size_t{1} << 20;
constexpr size_t kMinScanChunk = 4096;

struct Buffer {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;  // usable bytes; kJsonlLinePadding more are allocated
  void allocate(size_t cap) {
    // Zeroed, so that a parser reading past a line's end never sees uninitialised bytes.
    data.reset(new char[cap + kJsonlLinePadding]());
    capacity = cap;
  }
};

// True when writing `value` loses something: text that is not valid UTF-8 is
// replaced and non-finite numbers become null on the way to the file.
bool written_lossily(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return !text::is_valid_utf8(value.get_ref<const std::string&>());
    case Json::value_t::number_float:
      return !std::isfinite(value.get<double>());
    case Json::value_t::array:
      for (const Json& item : value) {
        if (written_lossily(item)) return true;
      }
      return false;
    case Json::value_t::object:
      for (const auto& [key, item] : value.items()) {
        if (!text::is_valid_utf8(key) || written_lossily(item)) return true;
      }
      return false;
    default:
      return false;
  }
}

Error invalid_utf8_error(const std::string& path, uint64_t line) {
  return Error(ErrorKind::Corruption, "stream did not contain valid UTF-8")
      .context(fmt::format("failed to read {} at line {}", path, line));
}

}  // namespace

bool is_blank_line(std::string_view line) {
  for (unsigned char c : line) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') continue;
    // Other Unicode white space (no-break space and the like) also makes a line blank.
    if (c >= 0x80) return text::is_valid_utf8(line) && text::trim(line).empty();
    return false;
  }
  return true;
}

Status scan_jsonl_file(base::FileOps& ops, const std::string& path,
                       const std::function<Status(const JsonlLine&)>& visit) {
  // Without waiting: a FIFO or a device in the file's place must not hold up a load.
  // Nor is a link followed: what it leads to is no file of the session's.
  auto opened = base::open_regular_file(ops, path, {.what = fmt::format("failed to read {}", path)});
  if (!opened) return fail(std::move(opened.error()));
  base::ScopedFd closer(ops, opened->fd);
  const int fd = opened->fd;

  // A small file gets a small buffer; a line that outgrows it doubles it.
  const struct stat* st = &opened->st;
  const size_t size_hint = static_cast<size_t>(std::min<uint64_t>(
                               static_cast<uint64_t>(st->st_size), kScanChunk)) + 1;
  Buffer buf;
  buf.allocate(std::clamp(size_hint, kMinScanChunk, kScanChunk));
  size_t begin = 0;    // start of the current, unfinished line
  size_t scanned = 0;  // bytes before this hold no "\n" of the current line
  size_t end = 0;      // bytes read into the buffer
  uint64_t number = 0;
  for (;;) {
    while (scanned < end) {
      const char* base = buf.data.get();
      const void* nl = std::memchr(base + scanned, '\n', end - scanned);
      if (nl == nullptr) {
        scanned = end;
        break;
      }
      const size_t at = static_cast<const char*>(nl) - base;
      ++number;
      if (Status st = visit(JsonlLine{number, std::string_view(base + begin, at - begin), true});
          !st) {
        return st;
      }
      begin = scanned = at + 1;
    }
    if (begin > 0) {
      std::memmove(buf.data.get(), buf.data.get() + begin, end - begin);
      end -= begin;
      scanned -= begin;
      begin = 0;
    }
    if (end == buf.capacity) {
      // One line longer than the buffer: keep it whole, up to the bound.
      if (end > kMaxJsonlLineBytes) {
        return failf(ErrorKind::Corruption, "failed to read {}: line {} is longer than {} bytes",
                     path, number + 1, kMaxJsonlLineBytes);
      }
      Buffer bigger;
      bigger.allocate(std::min(buf.capacity * 2, kMaxJsonlLineBytes + 1));  // + its "\n"
      std::memcpy(bigger.data.get(), buf.data.get(), end);
      buf = std::move(bigger);
    }
    Result<size_t> n = ops.read(fd, std::span<char>(buf.data.get() + end, buf.capacity - end));
    if (!n) {
      if (n.error().os_error() == 0) return fail(std::move(n.error()));
      return fail(Error::from_errno(fmt::format("failed to read {}", path), n.error().os_error()));
    }
    if (*n == 0) break;
    end += *n;
  }
  if (begin < end) {
    ++number;
    return visit(JsonlLine{number, std::string_view(buf.data.get() + begin, end - begin), false});
  }
  return {};
}

struct ConversationStore::State {
  struct Cache {
    size_t base = 0;
    MessageList messages;
  };

  std::string path;
  std::shared_ptr<base::FileOps> ops;
  base::SecretMask secrets;  // masked in every line before it is written
  async::FairMutex append_lock;
  // Writer-first: an append waits for the loads already copying from the cache, never for
  // a stream of later ones.
  async::WriterFirstSharedMutex cache_lock;
  std::optional<Cache> cache;  // guarded by cache_lock
  // The plan transaction ids of the lines appended here; guarded by cache_lock.
  std::set<std::string, std::less<>> plan_results;
  std::set<std::string, std::less<>> plan_transitions;

  // Notes the plan transaction tags of an appended message. Needs cache_lock.
  void note_plan_tags(const Json& message) {
    if (auto tag = plan_transaction_tag(message)) plan_transitions.emplace(*tag);
    if (!message.is_object()) return;
    const auto content = message.find("content");
    if (content == message.end() || !content->is_array()) return;
    for (const Json& block : *content) {
      if (!block.is_object()) continue;
      const auto type = block.find("type");
      if (type == block.end() || *type != "tool_result") continue;
      if (auto tag = plan_transaction_tag(block)) plan_results.emplace(*tag);
    }
  }

  // The cached messages from `start` on, when the cache covers `start`.
  std::optional<MessageList> from_cache(size_t start) {
    std::shared_lock lock(cache_lock);
    if (!cache || start < cache->base || start - cache->base > cache->messages.size()) {
      return std::nullopt;
    }
    return MessageList(cache->messages.begin() + static_cast<ptrdiff_t>(start - cache->base),
                       cache->messages.end());
  }

  // Calls `visit` with every message of the file, in order. Errors: the file's, a
  // complete line that is not valid UTF-8 or does not parse. A torn last line (no
  // "\n") that does not parse is the remains of an interrupted append: the file ends
  // before it.
  Status scan_messages(const std::function<void(simdjson::dom::element)>& visit) {
    JsonlRecordParser parser;
    return scan_jsonl_file(*ops, path, [&](const JsonlLine& line) -> Status {
      if (is_blank_line(line.bytes)) return {};
      auto parsed = parser.parse(line.bytes, /*padded=*/true);
      if (parsed.error() != simdjson::SUCCESS) {
        if (!line.terminated) return {};
        if (!simdjson::validate_utf8(line.bytes.data(), line.bytes.size())) {
          return fail(invalid_utf8_error(path, line.number));
        }
        return failf(ErrorKind::Corruption, "invalid JSONL in {} at line {}: {}", path,
                     line.number, simdjson::error_message(parsed.error()));
      }
      visit(parsed.value_unsafe());
      return {};
    });
  }
};

ConversationStore::ConversationStore(std::string path, base::SecretMask secrets,
                                     std::shared_ptr<base::FileOps> ops)
    : state_(std::make_shared<State>()) {
  state_->path = std::move(path);
  state_->ops = ops ? std::move(ops) : base::real_file_ops();
  state_->secrets = std::move(secrets);
}

const std::string& ConversationStore::path() const { return state_->path; }

base::FileOps& ConversationStore::file_ops() const { return *state_->ops; }

Status ConversationStore::append_conversation_line(const Json& message, bool sync) {
  State& s = *state_;
  std::lock_guard append_guard(s.append_lock);

  std::string unmasked = json::dump(message);
  unmasked.push_back('\n');
  const base::MaskedText line(s.secrets, unmasked);

  Status written;
  try {
    written = append_jsonl_record(*s.ops, s.path, line, sync);
  } catch (const std::exception& e) {
    written = fail(fmt::format("conversation append task failed: {}", e.what()));
  } catch (...) {
    written = fail("conversation append task failed");
  }

  std::unique_lock cache_guard(s.cache_lock);
  if (!written) {
    // The line may be in the file in part or whole (a failed sync, a short write); a
    // cache without it would silently disagree with the file, so the next load reads
    // the file again.
    s.cache.reset();
    return written;
  }
  s.note_plan_tags(message);
  if (s.cache) {
    const std::string_view record = line.view().substr(0, line.view().size() - 1);
    if (line.changed() || written_lossily(message)) {
      // Keep what the file holds, not what was asked for.
      Result<Json> reread = json::parse(record);
      if (reread) {
        s.cache->messages.push_back(make_message(std::move(*reread)));
      } else {
        s.cache.reset();
      }
    } else {
      // The line is the message's compact text: the requests need not write it again.
      unmasked.pop_back();
      s.cache->messages.push_back(
          std::make_shared<const StoredMessage>(message, std::move(unmasked)));
    }
  }
  return {};
}

Status ConversationStore::append_user_message(std::string_view text) {
  return append_conversation_line(injected_notice_message(text), false);
}

Result<std::optional<Json>> ConversationStore::last_message_with_role(std::string_view role) const {
  State& s = *state_;
  auto has_role = [&](const MessageRef& ref) {
    const Json& m = ref->value();
    if (!m.is_object()) return false;
    const auto it = m.find("role");
    return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == role;
  };
  {
    std::shared_lock lock(s.cache_lock);
    if (s.cache) {
      const auto& messages = s.cache->messages;
      const auto it = std::find_if(messages.rbegin(), messages.rend(), has_role);
      if (it != messages.rend()) return std::optional<Json>((*it)->value());
    }
  }
  // No cache, or none such in it: the file decides. Appends wait meanwhile.
  std::lock_guard append_guard(s.append_lock);
  std::optional<Json> last;
  Status scanned = s.scan_messages([&](simdjson::dom::element message) {
    std::string_view found;
    if (message["role"].get(found) == simdjson::SUCCESS && found == role) {
      last = record_to_json(message);
    }
  });
  if (!scanned) return fail(std::move(scanned.error()));
  return last;
}

bool ConversationStore::appended_plan_result(std::string_view transaction_id) const {
  std::shared_lock lock(state_->cache_lock);
  return state_->plan_results.contains(transaction_id);
}

bool ConversationStore::appended_plan_transition(std::string_view transaction_id) const {
  std::shared_lock lock(state_->cache_lock);
  return state_->plan_transitions.contains(transaction_id);
}

void ConversationStore::move_cache_start(size_t start) {
  State& s = *state_;
  std::unique_lock cache_guard(s.cache_lock);
  if (!s.cache || s.cache->base >= start) return;
  const size_t drop = std::min(start - s.cache->base, s.cache->messages.size());
  s.cache->messages.erase(s.cache->messages.begin(),
                          s.cache->messages.begin() + static_cast<ptrdiff_t>(drop));
  s.cache->base = start;
}

Result<std::vector<Json>> ConversationStore::load_conversation(size_t start) const {
  auto loaded = load_messages(start);
  if (!loaded) return fail(std::move(loaded.error()));
  return message_values(*loaded);
}

Result<MessageList> ConversationStore::load_messages(size_t start) const {
  State& s = *state_;
  if (auto hit = s.from_cache(start)) return std::move(*hit);

  std::lock_guard append_guard(s.append_lock);
  // An append or another load may have filled the cache while this one waited.
  if (auto hit = s.from_cache(start)) return std::move(*hit);

  MessageList result;
  size_t count = 0;
  Status scanned = s.scan_messages([&](simdjson::dom::element message) {
    if (count >= start) result.push_back(make_message(record_to_json(message)));
    ++count;
  });
  if (!scanned) return fail(std::move(scanned.error()));
  if (count < start) {
    return failf("conversation start index {} exceeds history length {}", start, count);
  }

  std::unique_lock cache_guard(s.cache_lock);
  // A cache that starts later follows the active conversation; a load of the whole
  // history must not push it out.
  if (!s.cache || s.cache->base <= start) s.cache = State::Cache{start, result};
  return result;
}

}  // namespace vesk::session
