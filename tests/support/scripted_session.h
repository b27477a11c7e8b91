// Start-up options of a session "s1" in the home layout under `dir` whose model
// requests go to `endpoint` (a scripted server's chat URL) through a provider that
// uses no proxies, with the console and UiSink of the test.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/llm/provider.h"
#include "core/runtime/session_init.h"
#include "tests/support/recording_console.h"

namespace vesk::test_support {

inline runtime::SessionInitOptions scripted_session_options(
    const config::AgentConfig& config, const std::filesystem::path& dir, std::string endpoint,
    std::shared_ptr<RecordingConsole> console, ui::UiSinkRef ui) {
  runtime::SessionInitOptions o;
  o.config = config;
  o.home = dir;
  o.cwd = dir;
  o.session_id = "s1";
  o.origin_session_id = "s1";
  o.endpoint = std::move(endpoint);
  o.session_layout = session::SessionLayout::Home;
  o.console = console;
  o.event_log_options.console = std::move(console);
  o.ui = std::move(ui);
  auto settings = llm::provider_settings_from_config(config);
  settings.proxies = llm::ProxySettings{};
  o.provider = std::make_shared<llm::OpenAiCompatibleProvider>(std::move(settings));
  return o;
}

}  // namespace vesk::test_support
