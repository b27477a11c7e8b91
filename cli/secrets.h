// Keeping the provider key out of reach of the commands the program runs. A command
// runs as the same user as the program, so it may read the program's /proc files, and
// /proc/<pid>/environ and /proc/<pid>/cmdline show the environment block and the
// argument vector the program started with, whatever it did to its own copies since.
// So at start-up the key's bytes there are erased and the process is made
// non-dumpable; a re-executed (sandboxed) copy of the program gets the secrets through
// an inherited descriptor, never through its environment or arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace vesk::cli {

// The environment variables that may hold the provider key.
inline constexpr std::string_view kSecretVariables[] = {"DEEPSEEK_API_KEY"};

// The options whose value may hold the key: the key itself, and a configuration text.
inline constexpr std::string_view kSecretOptions[] = {"--api-key", "--config"};

// At start-up, before any other thread runs and after the arguments were copied:
// marks the process non-dumpable (its memory and /proc files then closed to other
// processes of the user that lack CAP_SYS_PTRACE), erases in place the values of the
// options in kSecretOptions in `argv`, and erases the values of the variables in
// kSecretVariables in the environment block, setting those variables again from
// private copies (which /proc does not show) so that the settings still find them.
void hide_process_secrets(int argc, char** argv);

// What a re-executed copy of the program needs and must not find in its environment
// or arguments.
struct InheritedSecrets {
  std::optional<std::string> api_key;      // given with --api-key
  std::optional<std::string> config_text;  // a --config text holding a key
  std::vector<std::pair<std::string, std::string>> env;  // variables of kSecretVariables
  // Settings files that hold a key, by path, with their texts.
  std::vector<std::pair<std::string, std::string>> files;

  bool empty() const { return !api_key && !config_text && env.empty() && files.empty(); }
  bool operator==(const InheritedSecrets&) const = default;
};

// The environment variable that names the descriptor holding the secrets.
inline constexpr const char* kSecretsFdVar = "VESK_SECRETS_FD";

// An anonymous file holding `secrets`, read from its start, left open across exec.
// Returns its descriptor.
Result<int> secrets_descriptor(const InheritedSecrets& secrets);

// In the re-executed copy: reads the secrets from the descriptor that VESK_SECRETS_FD
// names, wipes and closes it, and removes the variable. Nothing when the variable is
// unset. Fails when the descriptor cannot be read or does not hold secrets.
Result<std::optional<InheritedSecrets>> take_inherited_secrets();

}  // namespace vesk::cli
