/*
 * Checks both sources of the sandbox settings. TOML snippets go through merge(), which reads the
 * two sections and applies them; VESK_LIMITS texts go either straight to parse_sandbox_limits or,
 * through an environment backed by a map, to apply_sandbox_limits_env. The first source is
 * expected to change single fields, the second to replace the whole record or leave it alone.
 * Several checks compare whole SandboxConfig records, so a stray change in a field that the test
 * does not name fails too.
 */
#include "cli/config/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/config/settings.h"
#include "cli/config/toml_sections.h"

namespace vesk::cli {
namespace {

using config::SandboxConfig;

// The reader's error without the key it names and its position.
std::string reader_error(const Error& error) {
  const std::string& m = error.message();
  // A marker that is absent gives npos and loses the min(), so the cut falls at the first marker
  // found, or nowhere.
  return m.substr(0, std::min(m.find(" for key `"), m.find(" at line ")));
}

// Reads and merges the sandbox sections of one TOML snippet into `s`; returns the
// reader's error without its key and position, or "".
std::string merge(CliSettings& s, std::string_view text) {
  const toml::table doc = toml::parse(text);
  std::optional<SandboxConfigFile> sandbox;
  std::optional<SandboxPythonConfigFile> python;
  if (const auto* n = doc.get("sandbox")) {
    auto r = read_sandbox_section(TomlValue{*n});
    if (!r) return reader_error(r.error());
    sandbox = *r;
  }
  if (const auto* n = doc.get("sandbox_python")) {
    auto r = read_sandbox_python_section(TomlValue{*n});
    // A bad `[sandbox_python]` also holds back a `[sandbox]` that was read without error, because
    // the merge runs only after both reads succeed.
    if (!r) return reader_error(r.error());
    python = *r;
  }
  merge_sandbox_sections(sandbox, python, s);
  return "";
}

TEST(SandboxSections, DefaultsAndReplacement) {
  CliSettings s = default_cli_settings();
  EXPECT_FALSE(s.sandbox.enabled);
  EXPECT_EQ(s.sandbox.backend, "auto");
  EXPECT_EQ(s.sandbox.max_memory_mb, 1024u);
  EXPECT_EQ(s.sandbox.max_pids, 64u);
  EXPECT_EQ(s.sandbox.timeout_secs, 600u);
  EXPECT_TRUE(s.sandbox.allow_network);
  EXPECT_EQ(s.sandbox_python.wasm_path, "cpython-wasi/python.wasm");
  EXPECT_EQ(s.sandbox_python.stdlib_dir, "cpython-wasi");
  EXPECT_EQ(s.sandbox_python.timeout, 30u);

  // Zero and the empty string must count as values: they replace 1024 and "auto", and they still
  // stand after the second merge, which does not name them.
  ASSERT_EQ(merge(s, "[sandbox]\nread_dirs = ['/a', '/c']\nmax_memory_mb = 0\nbackend = ''"), "");
  ASSERT_EQ(merge(s, "[sandbox]\nread_dirs = ['/b']\n[sandbox_python]\ntimeout = 5"), "");
  // The second file's list takes the place of ['/a', '/c'] instead of being appended to it.
  EXPECT_EQ(s.sandbox.read_dirs, (std::vector<std::string>{"/b"}));
  EXPECT_EQ(s.sandbox.max_memory_mb, 0u);
  EXPECT_EQ(s.sandbox.backend, "");
  EXPECT_EQ(s.sandbox_python.timeout, 5u);
  EXPECT_EQ(s.sandbox_python.wasm_path, "cpython-wasi/python.wasm");
}

// Sizes are reported as `usize` here, while the VESK_LIMITS reader says `u64` for the same fields;
// the two paths word their errors separately.
TEST(SandboxSections, ReaderErrors) {
  const struct {
    const char* toml;
    const char* error;
  } cases[] = {
      {"[sandbox]\nnetwork = true",
       "unknown field `network`, expected one of `enabled`, `backend`, `read_dirs`, "
       "`write_dirs`, `allow_network`, `max_memory_mb`, `max_pids`, `timeout_secs`"},
      {"[sandbox_python]\npath = ''",
       "unknown field `path`, expected one of `wasm_path`, `stdlib_dir`, `timeout`, "
       "`read_dirs`, `write_dirs`, `package_dirs`"},
      {"[sandbox]\nread_dirs = '/a'", "invalid type: string \"/a\", expected a sequence"},
      {"[sandbox]\nmax_memory_mb = -1", "invalid value: integer `-1`, expected usize"},
      {"[sandbox]\nmax_pids = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"[sandbox]\ntimeout_secs = 1.5", "invalid type: floating point `1.5`, expected usize"},
      {"[sandbox]\nenabled = 'yes'", "invalid type: string \"yes\", expected a boolean"},
      {"sandbox = []", "invalid type: sequence, expected struct SandboxConfigFile"},
      {"sandbox_python = 1", "invalid type: integer `1`, expected struct SandboxPythonConfigFile"},
  };
  for (const auto& c : cases) {
    CliSettings s = default_cli_settings();
    EXPECT_EQ(merge(s, c.toml), c.error) << c.toml;
    // merge() returns before applying anything when a read fails, so the settings still equal the
    // defaults.
    EXPECT_EQ(s.sandbox, config::default_sandbox_config());
  }
}

TEST(SandboxLimits, ParsesAStrictDocument) {
  // Covers what is still accepted: max_pids at the largest u32, an unknown key skipped along with
  // its nested value, and a space after the closing brace.
  auto full = parse_sandbox_limits(
      R"({"enabled":true,"backend":"bwrap","read_dirs":["/r"],"write_dirs":["/w"],)"
      R"("allow_network":false,"max_memory_mb":512,"max_pids":4294967295,"timeout_secs":9,)"
      R"("extra":{"ignored":[1]}} )");
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->backend, "bwrap");
  EXPECT_EQ(full->read_dirs, std::vector<std::string>{"/r"});
  EXPECT_EQ(full->max_pids, 4294967295u);
  EXPECT_FALSE(full->allow_network);

  // Two numbers are one too large for their field: 4294967296 is 2^32 for a u32 and
  // 18446744073709551616 is 2^64 for a u64. Blank text is not taken as an empty object, and a bad
  // max_pids fails even without `enabled`.
  for (const char* bad :
       {"", "   ", "[]", "{\"enabled\":true} x", "{\"enabled\":true,\"enabled\":true}",
        "{\"enabled\":null}", "{\"enabled\":true,\"max_pids\":-1}", "{\"max_pids\":4294967296}",
        "{\"timeout_secs\":1.5}", "{\"read_dirs\":[1]}", "{\"backend\":1}",
        "{\"max_memory_mb\":18446744073709551616}"}) {
    EXPECT_FALSE(parse_sandbox_limits(bad).has_value()) << bad;
  }
}

TEST(SandboxLimits, EnabledDocumentReplacesTheWholeSection) {
  struct Case {
    const char* name;
    // nullopt leaves the variable unset, which differs from "": the first is silent, the second
    // adds a warning.
    std::optional<std::string> limits;
    bool file_enabled;
    SandboxConfig expected;
    size_t warnings;
  };
  // These values differ from the defaults so that a kept record can be told from a replaced one:
  // max_pids is 7 if the file's settings survive and 64 if the document took over.
  SandboxConfig file;
  file.backend = "bwrap";
  file.max_pids = 7;
  SandboxConfig file_enabled = file;
  file_enabled.enabled = true;
  // Depends on a default-constructed SandboxConfig being equal to default_sandbox_config(), which
  // the parser starts from.
  SandboxConfig only_enabled;
  only_enabled.enabled = true;

  // "explicitly disabled" starts from an enabled file record and expects it to stay enabled.
  // "trailing text" has a valid enabling object before the `x`, yet the whole document is refused,
  // so the file's record stays and one warning is added. The byte 0xff never occurs in UTF-8,
  // which sends the last case to the check before parsing.
  const Case cases[] = {
      {"unset", std::nullopt, false, file, 0},
      {"only enabled", R"({"enabled":true})", false, only_enabled, 0},
      {"not enabled", R"({"max_pids":10})", false, file, 0},
      {"explicitly disabled", R"({"enabled":false})", true, file_enabled, 0},
      {"unknown key", R"({"enabled":true,"color":"red"})", false, only_enabled, 0},
      {"trailing text", R"({"enabled":true} x)", true, file_enabled, 1},
      {"empty", "", false, file, 1},
      {"negative pids", R"({"enabled":true,"max_pids":-1})", false, file, 1},
      {"not UTF-8", "{\"enabled\":true,\"backend\":\"\xff\"}", false, file, 1},
  };
  for (const auto& c : cases) {
    CliSettings s = default_cli_settings();
    s.sandbox = c.file_enabled ? file_enabled : file;
    std::map<std::string, std::string, std::less<>> vars;
    if (c.limits) vars["VESK_LIMITS"] = *c.limits;
    Warnings w;
    apply_sandbox_limits_env(env_from_map(vars), s, w);
    EXPECT_EQ(s.sandbox, c.expected) << c.name;
    // Fatal, so a wrong count ends the test at this case, before the text of the warning is looked
    // at.
    ASSERT_EQ(w.size(), c.warnings) << c.name;
    if (!w.empty()) {
      EXPECT_TRUE(w[0].starts_with("ignoring VESK_LIMITS: ")) << w[0];
    }
  }
}

TEST(SandboxLimits, NeverTouchesThePythonSandbox) {
  CliSettings s = default_cli_settings();
  // 5 differs from the default of 30, so a reset of the Python settings would show. The last check
  // makes sure that the document did take effect.
  s.sandbox_python.timeout = 5;
  Warnings w;
  apply_sandbox_limits_env(env_from_map({{"VESK_LIMITS", R"({"enabled":true})"}}), s, w);
  EXPECT_EQ(s.sandbox_python.timeout, 5u);
  EXPECT_TRUE(s.sandbox.enabled);
}

}  // namespace
}  // namespace vesk::cli
