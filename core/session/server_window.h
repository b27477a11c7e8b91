// The context window a model server showed to a run, and what the agent cut of its stored
// messages to fit it.
//
// A server whose window is smaller than the settings say shows it by refusing a request
// as too long. The window so learned is shared by a session and every sub-agent it
// starts (what any of them learns holds for the whole run) and kept in the session's
// `server-window.json`, with the server and model it was learned from and when:
//   {"server":"<64 hexadecimal digits>","server_window":32768,"learned_at":1765843200}
// so that the next run against the same server and model starts from it. It is a hint,
// never a verdict: later evidence raises it, a file older than kLearnedWindowLifetime is
// given up (the window is learned again at the cost of one refused request), and a file
// that cannot be read as one of these (damaged, planted, of any kind but a regular file,
// another server's) is passed over. Removing the file undoes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/fileops.h"

namespace vesk::session {

// The file name, in the session directory.
inline constexpr std::string_view kServerWindowFileName = "server-window.json";

// How long a learned window holds for later runs: a window a server showed once (or a
// glitch stating one of a token) is learned again after this, should the server have
// been restarted with another.
inline constexpr std::chrono::seconds kLearnedWindowLifetime = std::chrono::hours(1);

// The name of the model server and model a window is learned from: a digest of the chat
// endpoint and the model (the endpoint may carry credentials, which the file must not).
std::string learned_window_server(std::string_view endpoint, std::string_view model);

// The smallest context window, in tokens, that the model server showed to a run; 0 while
// none did. Every change is stored in the file it was opened from; losing the file costs
// one refused request, so a failed write changes nothing else.
class LearnedWindow {
 public:
  LearnedWindow(std::filesystem::path path, std::shared_ptr<base::FileOps> ops,
                std::string server, uint64_t tokens);
  LearnedWindow(const LearnedWindow&) = delete;
  LearnedWindow& operator=(const LearnedWindow&) = delete;

  // The window this run keeps to: the smallest one shown, guessed (guess) or taken from
  // refusals alone (lower_unconfirmed).
  uint64_t tokens() const { return tokens_.load(std::memory_order_acquire); }
  // The smallest window the server showed, the one stored; 0 while none was.
  uint64_t shown() const { return shown_.load(std::memory_order_acquire); }
  // Lowers the window to `tokens` (0 changes nothing), a window the server showed; whether
  // it lowered.
  bool lower(uint64_t tokens);
  // Lowers the window of this run only to `tokens`, a guess at a window the server did
  // not show (a refusal that states none): it is not stored, so that the session's later
  // runs do not take it for the server's. Whether it lowered.
  bool guess(uint64_t tokens);
  // Lowers the window of this run to `tokens` (0 changes nothing), a window taken from
  // refusals alone (they stated none, or one too large to hold what they refused) of
  // requests built within a window the server showed or the settings set: stored only
  // once a request built within it was accepted (confirm), so that refusals that were not
  // about a request's size (a flaky proxy, a limit on bodies) are not kept for the
  // session's later runs. Whether it lowered.
  bool lower_unconfirmed(uint64_t tokens);
  // The window lower_unconfirmed keeps until confirm stores it; 0 while none.
  uint64_t unconfirmed() const { return unconfirmed_.load(std::memory_order_acquire); }
  // A request built within a window of `tokens` was accepted: the window lower_unconfirmed
  // keeps, where it is no smaller, is stored as one the server showed.
  void confirm(uint64_t tokens);
  // Raises a learned window to `tokens`, on evidence that the server takes that much (a
  // larger window it states, a request it accepted); nothing while none is learned.
  // Whether it raised.
  bool raise(uint64_t tokens);

  // The server accepted a request of `tokens` (its input estimate); kept for this run
  // only, so that a refusal that shows no window never teaches one that could not hold
  // it.
  void accept(uint64_t tokens);
  // The largest request the server accepted in this run; 0 while none was.
  uint64_t accepted() const { return accepted_.load(std::memory_order_acquire); }

 private:
  void store();

  const std::filesystem::path path_;
  const std::shared_ptr<base::FileOps> ops_;
  const std::string server_;  // learned_window_server
  std::atomic<uint64_t> tokens_;
  std::atomic<uint64_t> shown_;
  std::atomic<uint64_t> unconfirmed_{0};
  std::atomic<uint64_t> accepted_{0};
  std::mutex write_mu_;  // keeps the stores in the order of the values
};

// The window that `server-window.json` text states when it was learned from `server`
// within kLearnedWindowLifetime before `now`; 0 for anything else.
uint64_t read_server_window_json(std::string_view bytes, std::string_view server,
                                 std::chrono::system_clock::time_point now);

// The learned window of the session whose file is at `path`, for `server`. With `run`
// (a sub-agent's start: the window of the run it belongs to) that one, lowered to what
// the session's own file knows; otherwise a new one starting from the file.
std::shared_ptr<LearnedWindow> open_learned_window(const std::filesystem::path& path,
                                                   std::shared_ptr<base::FileOps> ops,
                                                   std::string server,
                                                   std::shared_ptr<LearnedWindow> run = nullptr);

// The texts of a session's stored messages as they were cut to fit a learned window, by
// a key of the cutter's (agent::MessageFitter), so that each is cut, and kept whole as an
// artifact, once in the life of the session.
class WindowCuts {
 public:
  // The key of `text` cut or kept as `kind` (with `detail`, such as the share it was cut
  // to). It names the text by its SHA-256: the texts are the model's and the project's,
  // and a key they could make collide would hand one text's cut to another.
  static std::string key(std::string_view kind, std::string_view text, uint64_t detail = 0);

  std::optional<std::string> find(const std::string& key) const;
  void keep(std::string key, std::string text);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> cuts_;
};

}  // namespace vesk::session
