// Start-up options and settings of sessions for tests that open a real session
// directory, most of them with a scripted model server.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "core/llm/provider.h"
#include "core/runtime/session_init.h"
#include "core/sse/openai_provider.h"
#include "tests/support/recording_console.h"

namespace vesk::test_support {

// Settings for model "test-model" with key "k" at `base_url`.
inline config::AgentConfig scripted_agent_config(std::string base_url) {
  config::AgentConfig config;
  config.model = "test-model";
  config.api_key = "k";
  config.base_url = std::move(base_url);
  return config;
}

// Start-up options of session `id` in the home layout under `dir`, with the console
// of the test; no endpoint, provider or UiSink.
inline runtime::SessionInitOptions home_session_options(const config::AgentConfig& config,
                                                        const std::filesystem::path& dir,
                                                        std::shared_ptr<RecordingConsole> console,
                                                        std::string id = "s1") {
  runtime::SessionInitOptions o;
  o.config = config;
  o.home = dir;
  o.cwd = dir;
  o.session_id = id;
  o.origin_session_id = std::move(id);
  o.session_layout = session::SessionLayout::Home;
  o.console = console;
  o.event_log_options.console = std::move(console);
  return o;
}

// Start-up options of a session "s1" in the home layout under `dir` whose model
// requests go to `endpoint` (a scripted server's chat URL) through a provider that
// uses no proxies, with the console and UiSink of the test.

inline runtime::SessionInitOptions scripted_session_options(
    const config::AgentConfig& config, const std::filesystem::path& dir, std::string endpoint,
    std::shared_ptr<RecordingConsole> console, ui::UiSinkRef ui) {
  auto o = home_session_options(config, dir, std::move(console));
  o.endpoint = std::move(endpoint);
  o.ui = std::move(ui);
  auto settings = llm::provider_settings_from_config(config);
  settings.proxies = llm::ProxySettings{};
  o.provider = std::make_shared<sse::OpenAiCompatibleProvider>(std::move(settings));
  return o;
}

}  // namespace vesk::test_support
