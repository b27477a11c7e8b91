#include "cli/masking_sink.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/json_writer.h"
#include "core/base/text.h"

namespace vesk::cli {
namespace {

// `text` masked, also where a JSON string escapes a key, copied only when it holds one.
using Masked = base::MaskedText;

// `value` with its strings masked, or nothing when it holds no key.
std::optional<nlohmann::json> masked_json(const base::SecretMask& secrets,
                                          const nlohmann::json& value) {
  const std::string text = json::dump(value);
  if (!secrets.occurs_in_json(text)) return std::nullopt;
  return nlohmann::json::parse(secrets.mask_json(text), nullptr, false);
}

class MaskingConsole final : public session::Console {
 public:
  MaskingConsole(std::shared_ptr<session::Console> inner, base::SecretMask secrets)
      : inner_(std::move(inner)), secrets_(std::move(secrets)) {}
  void lock_stdout() override { inner_->lock_stdout(); }
  void unlock_stdout() override { inner_->unlock_stdout(); }
  Status write_stdout(std::string_view text) override {
    return inner_->write_stdout(Masked(secrets_, text).view());
  }
  Status flush_stdout() override { return inner_->flush_stdout(); }
  void write_stderr(std::string_view text) override {
    inner_->write_stderr(Masked(secrets_, text).view());
  }

 private:
  const std::shared_ptr<session::Console> inner_;
  const base::SecretMask secrets_;
};

}  // namespace

std::shared_ptr<session::Console> masking_console(std::shared_ptr<session::Console> console,
                                                  base::SecretMask secrets) {
  if (secrets.empty()) return console;
  return std::make_shared<MaskingConsole>(std::move(console), std::move(secrets));
}

MaskingUiSink::MaskingUiSink(std::shared_ptr<ui::UiSink> inner, base::SecretMask secrets,
                             std::optional<std::chrono::milliseconds> release_after)
    : inner_(std::move(inner)),
      secrets_(std::move(secrets)),
      release_after_(release_after),
      answer_(secrets_) {
  // Nothing is ever held back without a key to mask.
  if (release_after && !secrets_.empty()) {
    releaser_ = std::thread([this, pause = *release_after] { release_when_paused(pause); });
  }
}

std::shared_ptr<MaskingUiSink> MaskingUiSink::for_terminal(std::shared_ptr<ui::UiSink> inner,
                                                           base::SecretMask secrets,
                                                           bool interactive) {
  return std::make_shared<MaskingUiSink>(
      std::move(inner), std::move(secrets),
      interactive ? std::optional(kInteractiveMaskRelease) : std::nullopt);
}

MaskingUiSink::~MaskingUiSink() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  pushed_.notify_all();
  if (releaser_.joinable()) releaser_.join();
}

void MaskingUiSink::release_when_paused(std::chrono::milliseconds pause) {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!answer_.holding()) {
      pushed_.wait(lock);
      continue;
    }
    const auto due = last_push_ + pause;
    if (std::chrono::steady_clock::now() < due) {
      pushed_.wait_until(lock, due);
      continue;
    }
    // The terminal's writer failing is no reason to end the program from this thread:
    // the next call from the turn meets the same failure where it is reported.
    try {
      settle();
    } catch (...) {
    }
  }
}

void MaskingUiSink::show(const std::vector<base::AnswerStreamMask::Piece>& pieces) {
  for (const auto& [part, text] : pieces) {
    if (strip_part_ != part) {
      restart_strip();
      strip_part_ = part;
    }
    const std::string shown = text::strip_control_sequences(text, strip_);
    if (part == base::AnswerStreamMask::Part::Text) {
      inner_->on_text(shown);
    } else {
      inner_->on_thinking(shown);
    }
  }
}

void MaskingUiSink::settle() {
  show(answer_.finish());
  if (waiting_stats_) {
    inner_->on_stats(waiting_stats_->first, waiting_stats_->second);
    waiting_stats_.reset();
  }
}

void MaskingUiSink::on_delta(base::AnswerStreamMask::Part part, std::string_view delta) {
  std::lock_guard lock(mu_);
  // Masked as it came, then shown: the mask reads the text as the terminal shows it, and
  // also finds a key whose first byte an escape sequence takes, which the text shown
  // would hold the rest of.
  show(answer_.push(part, delta));
  if (releaser_.joinable()) {
    last_push_ = std::chrono::steady_clock::now();
    pushed_.notify_one();
  }
}

void MaskingUiSink::on_thinking(std::string_view delta) {
  on_delta(base::AnswerStreamMask::Part::Thinking, delta);
}

void MaskingUiSink::on_text(std::string_view delta) {
  on_delta(base::AnswerStreamMask::Part::Text, delta);
}

void MaskingUiSink::on_tool_call(std::string_view id, std::string_view name,
                                 std::string_view summary, const nlohmann::json& input) {
  std::lock_guard lock(mu_);
  settle();
  restart_strip();
  // Each string of the arguments ends where the model ended it: a key's start at its end
  // is masked as at the end of an answer.
  const std::optional<nlohmann::json> masked_input = secrets_.mask_ended_strings(input);
  inner_->on_tool_call(Masked(secrets_, id).view(), Masked(secrets_, name).view(),
                       Masked(secrets_, summary).view(), masked_input ? *masked_input : input);
}

void MaskingUiSink::on_tool_result(const ui::ToolResultView& result) {
  std::lock_guard lock(mu_);
  settle();
  restart_strip();
  // The content is masked where the result is shaped; the view is masked again all the
  // same, as every other text that reaches the terminal. The preview is the line shown:
  // a text that ends there (before its line feed), a key's start at its end masked too.
  const size_t line_end = result.preview.find_last_not_of('\n') + 1;
  std::string line = secrets_.mask_ended(result.preview.substr(0, line_end));
  line.append(result.preview.substr(line_end));
  const Masked preview(secrets_, line);
  const Masked content(secrets_, result.content);
  const Masked reason(secrets_, result.reason);
  std::optional<nlohmann::json> presentation;
  if (result.presentation != nullptr) presentation = masked_json(secrets_, *result.presentation);
  ui::ToolResultView view = result;
  view.preview = preview.view();
  view.content = content.view();
  view.reason = reason.view();
  if (presentation) view.presentation = &*presentation;
  inner_->on_tool_result(view);
}

void MaskingUiSink::on_turn_stop(std::string_view reason) {
  std::lock_guard lock(mu_);
  settle();
  restart_strip();
  inner_->on_turn_stop(reason);
}

void MaskingUiSink::on_tool_signal(std::string_view kind, std::string_view message,
                                   double severity) {
  std::lock_guard lock(mu_);
  settle();
  inner_->on_tool_signal(kind, Masked(secrets_, message).view(), severity);
}

void MaskingUiSink::on_error(std::string_view message) {
  std::lock_guard lock(mu_);
  settle();
  restart_strip();
  inner_->on_error(Masked(secrets_, message).view());
}

void MaskingUiSink::on_retry() {
  std::lock_guard lock(mu_);
  settle();
  restart_strip();
  inner_->on_retry();
}

void MaskingUiSink::on_notice(std::string_view message) {
  std::lock_guard lock(mu_);
  settle();
  inner_->on_notice(Masked(secrets_, message).view());
}

void MaskingUiSink::on_stats(std::string_view title, const ui::StatsView& stats) {
  std::lock_guard lock(mu_);
  const Masked shown(secrets_, title);
  if (answer_.holding()) {
    waiting_stats_.emplace(std::string(shown.view()), stats);
    return;
  }
  inner_->on_stats(shown.view(), stats);
}

void MaskingUiSink::on_sub_agent_status(std::string_view id, std::string_view status,
                                        uint64_t input_tokens, uint64_t output_tokens) {
  std::lock_guard lock(mu_);
  inner_->on_sub_agent_status(Masked(secrets_, id).view(), status, input_tokens, output_tokens);
}

void MaskingUiSink::on_sub_agent_result(std::string_view id, std::string_view status,
                                        std::string_view thinking, std::string_view text,
                                        uint64_t input_tokens, uint64_t output_tokens) {
  std::lock_guard lock(mu_);
  settle();
  restart_strip();
  // A sub-agent's answer and reasoning are texts that end here, as a streamed answer does,
  // masked as the terminal shows them.
  const auto shown = [this](std::string_view part) {
    return text::strip_control_sequences(secrets_.mask_ended(part));
  };
  inner_->on_sub_agent_result(Masked(secrets_, id).view(), status, shown(thinking), shown(text),
                              input_tokens, output_tokens);
}

void MaskingUiSink::on_prompt() {
  std::lock_guard lock(mu_);
  settle();
  restart_strip();
  inner_->on_prompt();
}

void MaskingUiSink::on_clear_line() {
  std::lock_guard lock(mu_);
  restart_strip();
  inner_->on_clear_line();
}

}  // namespace vesk::cli
