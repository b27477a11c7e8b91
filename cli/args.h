// The command-line argument loop: turns the process arguments into a
// `CliSettings` record and the parsed `--config` document, or stops early for
// `--help` / `--version`, or refuses the first bad argument. It reads no file and
// touches no session.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/config/config_file.h"
#include "cli/config/settings.h"
#include "core/base/error.h"

namespace vesk::cli {

// Why the loop stopped without an error; nothing after the stopping argument is
// looked at.
enum class EarlyExit { Help, Version };

struct ParsedArgs {
  // The settings the flags set; the last `--config` text, already parsed, is in
  // `settings.config`.
  CliSettings settings;
  // Set by --help or --version; `settings` is then incomplete.
  std::optional<EarlyExit> early_exit;
};

// How an option receives its value.
enum class OptionValue {
  None,    // a switch
  Next,    // the next argument ("missing value for --x" when absent or an option)
  Inline,  // the text after "=" in the same argument, trimmed; the name ends in "="
};

// One entry of the option table: the names it answers to, how its value is fetched,
// and the setter that checks the value and stores it (with its "given" mark). A
// setter's `name` is the option as typed; its message is the loop's error.
struct OptionSpec {
  std::string_view help_name;    // "-m, --model MODEL"; empty when the help omits it
  std::string_view description;  // the help's text
  std::array<std::string_view, 2> names;
  OptionValue value;
  Status (*apply)(CliSettings& settings, std::string_view name, const std::string& value);
};

// Every option the loop takes except --help and --version, in the help's order.
std::span<const OptionSpec> option_table();

// Walks `args` (the arguments after the program name). The first refusal is the
// error ("unknown option: --x", "missing value for --model", ...).
Result<ParsedArgs> parse_args(std::span<const std::string> args);

// The argument list for re-executing this program (the sandboxed child) with the same
// options, and the key given with --api-key, which the child receives otherwise
// (cli/sandbox_reexec.h) so that it never appears in the child's argument list.
struct ReexecArgs {
  std::vector<std::string> args;      // without any --api-key and its value
  std::optional<std::string> api_key;
};

ReexecArgs reexec_arguments(std::span<const std::string> args);

}  // namespace vesk::cli
