/*
 * Builds the default settings and decides interactivity by the first rule that applies, so an
 * explicit flag beats a prompt.
 */
#include "cli/config/settings.h"

namespace vesk::cli {

CliSettings default_cli_settings() { return CliSettings{}; }

bool decide_interactive(const CliSettings& s, bool stdin_is_terminal) {
  if (s.interactive) return true;
  if (!s.prompt.empty()) return false;
  return stdin_is_terminal && s.generation.output_format != config::OutputFormat::StreamJson &&
         !s.agent_jsonl;
}

}  // namespace vesk::cli
