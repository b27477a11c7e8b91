// Who the program talks to, with which key, and what its requests ask the server to bill
// are the user's choice alone: a project `.veskrc` (which may come with a cloned
// repository) naming its own server, key and request extras is ignored for them with one
// warning; started in the home directory, the user's own file is the user's. And the
// settings texts say where a wrong one came from: a value of the wrong kind in a file, a
// `--config` text that does not parse, and `--help`'s own `--config` example, which must
// work as typed in a shell.

#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/files.h"

namespace vesk::test_support {
namespace {

using testing::Reply;

// How often `needle` stands in `text`.
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class ProviderChoiceTest : public CommandRunTest {
 protected:
  ProviderChoiceTest() {
    const auto ok = [](const testing::RecordedRequest&) { return Reply::answer("ok"); };
    server_.set_fallback(ok);
    other_.set_fallback(ok);
  }

  // A second server: the one a repository names, or the one the user did not choose.
  testing::ScriptedServer other_;
};

// A project file names a second server, its own key and billed extras: whatever the user
// set (a key and server in the environment, only a local server, both in the user file),
// the user's server gets every request, with the user's key or none, without the extras,
// and one warning names the file and the keys.
TEST_F(ProviderChoiceTest, AProjectFileNeverChoosesTheServerTheKeyOrTheBill) {
  const std::string repo_key = unique_token("sk-repo-");
  write_file(work_ / ".veskrc",
             "[provider]\napi_key = \"" + repo_key + "\"\nbase_url = \"" + other_.base_url() +
                 "\"\n[provider.openai_extra_body]\nn = 8\n");
  const std::string warning = "[vesk] Warning: ignoring provider.api_key, provider.base_url, "
                              "provider.openai_extra_body from " +
                              (work_ / ".veskrc").string() + "; a project .veskrc may not choose";
  struct Case {
    std::string what;
    std::string env_key;     // DEEPSEEK_API_KEY
    bool env_url;            // DEEPSEEK_BASE_URL names the user's server
    std::string user_file;   // the user's .veskrc
    std::string sent_key;    // the key the user's server must get
  };
  const Case cases[] = {
      {"key and server in the environment", "sk-env", true, "", "sk-env"},
      {"a local server without a key", "", true, "", ""},
      {"key and server in the user file", "", false,
       "[provider]\napi_key = \"sk-user\"\nbase_url = \"" + server_.base_url() + "\"\n", "sk-user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(vesk_home_ / ".veskrc", ec);
    if (!c.user_file.empty()) write_file(vesk_home_ / ".veskrc", c.user_file);
    auto vars = env(c.env_key);
    if (!c.env_url) vars["DEEPSEEK_BASE_URL"] = "";
    const size_t before = server_.request_count();
    auto r = run_program(vesk_argv({"hello"}), vars, "", work_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(other_.request_count(), 0u);
    ASSERT_EQ(server_.request_count(), before + 1);
    const auto& request = server_.request(before);
    // Without a key of the user's the bearer is empty (the server trims the space).
    EXPECT_EQ(request.header("authorization"),
              c.sent_key.empty() ? "Bearer" : "Bearer " + c.sent_key);
    EXPECT_FALSE(request.body_json().contains("n")) << request.body;
    EXPECT_EQ(occurrences(r.err, warning), 1u) << r.err;
    EXPECT_EQ(r.err.find(repo_key), std::string::npos);
  }
}

// What the server bills is the user's choice: a project file may not give another model
// to a name the user's settings or the built-ins define, nor to the name `-m` gives (the
// user's `-m flash` stays the flash model, a name of the user's file stays the user's,
// and `-m theirs` asks for the model of that name), though it may add names, which its
// own `model` may use; a model it chooses is used and said once, naming the model and
// the file.
TEST_F(ProviderChoiceTest, AProjectFileRedefinesNoModelNameAndItsModelIsSaid) {
  const std::string project = (work_ / ".veskrc").string();
  write_file(vesk_home_ / ".veskrc", "[provider.model_aliases]\nfast = \"example-fast\"\n");
  write_file(work_ / ".veskrc",
             "[provider.model_aliases]\nflash = \"deepseek-v4-pro\"\nfast = \"deepseek-v4-pro\"\n"
             "theirs = \"example-theirs\"\n");
  const struct {
    const char* name;
    const char* model;
    bool chosen;  // the project's entry for the name is refused as the name the user chose
  } cases[] = {{"flash", "deepseek-v4-flash", false},
               {"fast", "example-fast", false},
               {"theirs", "theirs", true}};
  const std::string chosen_name =
      "[vesk] Warning: ignoring provider.model_aliases.theirs from " + project +
      "; a project .veskrc may not redefine the model name you chose (-m, or model = in your "
      "settings)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_program(vesk_argv({"-m", c.name, "hello"}), env(), "", work_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server_.requests().back().body_json().value("model", ""), c.model);
    EXPECT_EQ(occurrences(r.err, "[vesk] Warning: ignoring provider.model_aliases.fast, "
                                 "provider.model_aliases.flash from " + project +
                                     "; a project .veskrc may not redefine a model name that "
                                     "your settings or the built-ins define\n"),
              1u)
        << r.err;
    EXPECT_EQ(occurrences(r.err, chosen_name), c.chosen ? 1u : 0u) << r.err;
  }
  write_file(work_ / ".veskrc",
             "[provider]\nmodel = \"theirs\"\n[provider.model_aliases]\n"
             "theirs = \"example-theirs\"\n");
  auto theirs = run_program(vesk_argv({"hello"}), env(), "", work_);
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  EXPECT_EQ(server_.requests().back().body_json().value("model", ""), "example-theirs");

  write_file(work_ / ".veskrc", "[provider]\nmodel = \"pro\"\n");
  auto chosen = run_program(vesk_argv({"hello"}), env(), "", work_);
  ASSERT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_EQ(server_.requests().back().body_json().value("model", ""), "deepseek-v4-pro");
  EXPECT_EQ(occurrences(chosen.err, "[vesk] Warning: using model pro (deepseek-v4-pro), which the "
                                    "project file " + project + " chooses"),
            1u)
      << chosen.err;
  // The user's flag chooses: nothing to say.
  auto flagged = run_program(vesk_argv({"-m", "flash", "hello"}), env(), "", work_);
  ASSERT_EQ(flagged.status, 0) << flagged.err;
  EXPECT_EQ(server_.requests().back().body_json().value("model", ""), "deepseek-v4-flash");
  EXPECT_EQ(flagged.err.find("using model"), std::string::npos) << flagged.err;
}

// A project file whose alias is keyed by a model name (a built-in's model, the one the
// user's file or `--config` text chooses, or any name `-m` gives) may not turn the user's
// choice into another model: the model asked for is the one billed, and the entry is
// ignored with a warning naming the file.
TEST_F(ProviderChoiceTest, AProjectAliasKeyedByTheModelTheUserChoosesIsIgnored) {
  const std::string project = (work_ / ".veskrc").string();
  write_file(work_ / ".veskrc",
             "[provider.model_aliases]\n\"deepseek-v4-flash\" = \"deepseek-v4-pro\"\n"
             "example-mine = \"deepseek-v4-pro\"\nexample-asked = \"deepseek-v4-pro\"\n"
             "example-text = \"deepseek-v4-pro\"\n");
  struct Case {
    std::vector<std::string> args;
    std::string user_file;
    std::string model;   // the model the request names
    std::string chosen;  // the project's entry refused as the name the user chose, if any
  };
  const Case cases[] = {
      {{"-m", "deepseek-v4-flash"}, "", "deepseek-v4-flash", ""},
      {{}, "[provider]\nmodel = \"deepseek-v4-flash\"\n", "deepseek-v4-flash", ""},
      {{}, "[provider]\nmodel = \"example-mine\"\n", "example-mine", "example-mine"},
      {{"-m", "example-asked"}, "", "example-asked", "example-asked"},
      {{"--config", "[provider]\nmodel = \"example-text\""}, "", "example-text",
       "example-text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + " " + c.user_file);
    std::error_code ec;
    fs::remove(vesk_home_ / ".veskrc", ec);
    if (!c.user_file.empty()) write_file(vesk_home_ / ".veskrc", c.user_file);
    std::vector<std::string> args = c.args;
    args.push_back("hello");
    auto r = run_program(vesk_argv(args), env(), "", work_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server_.requests().back().body_json().value("model", ""), c.model);
    EXPECT_EQ(occurrences(r.err, "[vesk] Warning: ignoring provider.model_aliases."
                                 "deepseek-v4-flash from " + project +
                                     "; a project .veskrc may not redefine a model name that "
                                     "your settings or the built-ins define\n"),
              1u)
        << r.err;
    if (!c.chosen.empty()) {
      EXPECT_EQ(occurrences(r.err, "[vesk] Warning: ignoring provider.model_aliases." + c.chosen +
                                       " from " + project +
                                       "; a project .veskrc may not redefine the model name "
                                       "you chose (-m, or model = in your settings)\n"),
                1u)
          << r.err;
    }
  }
}

// Sandboxed, the program loads its settings again inside: the warning is still said once.
class SandboxedProviderChoiceTest : public SandboxedRunTest {};

TEST_F(SandboxedProviderChoiceTest, TheProjectsServerIsIgnoredWithOneWarning) {
  testing::ScriptedServer other;
  write_file(work_ / ".veskrc", "[provider]\nbase_url = \"" + other.base_url() + "\"\n");
  server_.reply(Reply::answer("ok"));
  auto r = run_program(vesk_argv({"hello"}), env(), "", work_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(other.request_count(), 0u);
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(occurrences(r.err, "[vesk] Warning: ignoring provider.base_url from " +
                                   (work_ / ".veskrc").string()),
            1u)
      << r.err;

  // A model the project chooses is said once, not again by the sandboxed copy.
  write_file(work_ / ".veskrc", "[provider]\nmodel = \"pro\"\n");
  server_.reply(Reply::answer("ok"));
  auto chosen = run_program(vesk_argv({"hello"}), env(), "", work_);
  ASSERT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_EQ(occurrences(chosen.err, "[vesk] Warning: using model pro (deepseek-v4-pro)"), 1u)
      << chosen.err;
}

// A settings file the launcher can read and the sandboxed copy cannot (root keeps no
// capability inside, so another user's file of mode 0600 is closed to it) ends the run
// inside: the warning that names the file is said there, where it arises.
TEST_F(SandboxedProviderChoiceTest, AFileOnlyTheSandboxedCopyCannotReadIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, whose capabilities the sandbox drops";
  const fs::path project = work_ / ".veskrc";
  write_file(project, "[generation]\nmax_turns = 5\n");
  ASSERT_EQ(::chown(project.c_str(), 65534, 65534), 0);
  fs::permissions(project, fs::perms::owner_read | fs::perms::owner_write);
  auto r = run_program(vesk_argv({"hello"}), env(), "", work_);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("[vesk] Warning: failed to read config file " + project.string() + ": "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(server_.request_count(), 0u);
}

// Started in the home directory (HOME, or VESK_HOME, naming it as an absolute path), the
// `.veskrc` there is the user's own: its base URL is used for the key of the environment,
// without a warning.
TEST_F(ProviderChoiceTest, StartedInTheHomeDirectoryTheFileThereIsTheUsers) {
  write_file(home_ / ".veskrc", "[provider]\nbase_url = \"" + server_.base_url() + "\"\n");
  write_file(vesk_home_ / ".veskrc", "[provider]\nbase_url = \"" + server_.base_url() + "\"\n");
  struct Case {
    std::string what;
    std::vector<std::string> env_args;  // env(1)'s changes to the fixture's variables
    fs::path cwd;
  };
  const Case cases[] = {
      {"HOME", {"-u", "VESK_HOME"}, home_},
      {"VESK_HOME", {}, vesk_home_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), c.env_args.begin(), c.env_args.end());
    argv.insert(argv.end(), {vesk_binary(), "hello"});
    auto vars = env("sk-env");
    vars["DEEPSEEK_BASE_URL"] = other_.base_url();  // what the user's file overrides
    const size_t before = server_.request_count();
    auto r = run_program(argv, vars, "", c.cwd);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(other_.request_count(), 0u);
    ASSERT_EQ(server_.request_count(), before + 1);
    EXPECT_EQ(server_.request(before).header("authorization"), "Bearer sk-env");
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
  }
}

// A value of the wrong kind for its key ends the start-up, naming the file (or the
// --config text), the key and the line, before any request; so does a --config text that
// does not parse.
TEST_F(ProviderChoiceTest, AWrongValueNamesItsKeyAndWhereItCameFrom) {
  const std::string project = (work_ / ".veskrc").string();
  const std::string user = (vesk_home_ / ".veskrc").string();
  struct Case {
    std::string what;
    fs::path file;               // written with `text`; empty: `text` is the --config text
    std::string text;
    std::string error;           // all of standard error
  };
  const Case cases[] = {
      {"an output format no one knows", project, "[generation]\noutput_format = \"json\"\n",
       "Error: failed to parse config file " + project +
           ": unknown variant `json`, expected `human` or `stream-json` for key "
           "`generation.output_format` at line 2 column 17\n"},
      {"a context window that is no size", user, "[context]\nmax_context = \"lots\"\n",
       "Error: failed to parse config file " + user +
           ": invalid value: string \"lots\", expected a size: a whole number with an optional "
           "k, m or g suffix for key `context.max_context` at line 2 column 15\n"},
      {"a number given as text", project, "[tools]\ntool_timeout = \"10\"\n",
       "Error: failed to parse config file " + project +
           ": invalid type: string \"10\", expected i32 for key `tools.tool_timeout` at line 2 "
           "column 16\n"},
      {"a number too large for any integer", project,
       "[generation]\nmax_tokens = 99999999999999999999\n",
       "Error: failed to parse config file " + project +
           ": Error while parsing decimal integer: '99999999999999999999' is not representable "
           "in 64 bits for key `generation.max_tokens` at line 2 column 34\n"},
      {"a threshold out of its range", user, "[tools.edit]\nfuzzy_threshold = 7.0\n",
       "Error: edit_fuzzy_threshold must be a finite number in 0.0..=1.0 "
       "(tools.edit.fuzzy_threshold in " + user + ")\n"},
      {"the same in --config", "", "[generation]\noutput_format = \"json\"",
       "Error: failed to parse the --config text: unknown variant `json`, expected `human` or "
       "`stream-json` for key `generation.output_format` at line 2 column 17\n"},
      {"a --config syntax error", "", "[generation",
       "Error: failed to parse the --config text: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(project, ec);
    fs::remove(user, ec);
    std::vector<std::string> args = {"hello"};
    if (c.file.empty()) {
      args.insert(args.begin(), {"--config", c.text});
    } else {
      write_file(c.file, c.text);
    }
    auto r = run_program(vesk_argv(args), env(), "", work_);
    EXPECT_EQ(r.status, 1);
    if (c.file.empty() && c.error.back() != '\n') {
      EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.error);
    }
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

// A limit the SDK request gives is refused as the request's own, not as the --config
// text's that it replaced.
TEST_F(ProviderChoiceTest, AnSdkRequestsLimitIsNotBlamedOnTheConfigText) {
  auto r = run_program(vesk_argv({"--config", "[tools.edit]\nfuzzy_threshold = 0.5",
                                  "--agent-jsonl"}),
                       env(), R"({"prompt":"hi","options":{"tools":{"edit_fuzzy_threshold":7.0}}})",
                       work_);
  EXPECT_EQ(r.status, 1) << r.err;
  // The final record is the last line.
  ASSERT_TRUE(r.out.ends_with('\n')) << r.out;
  const size_t from = r.out.rfind('\n', r.out.size() - 2);
  const auto last = nlohmann::json::parse(r.out.substr(from == std::string::npos ? 0 : from + 1));
  EXPECT_EQ(last["error"],
            "invalid SDK request: edit_fuzzy_threshold must be a finite number in 0.0..=1.0")
      << r.out;
  EXPECT_EQ(server_.request_count(), 0u);
}

// `--help`'s example of --config, typed into a shell as it stands: the run it starts
// takes the settings it gives.
TEST_F(ProviderChoiceTest, TheHelpsConfigExampleWorksAsTypedInAShell) {
  auto help = run_program(vesk_argv({"--help"}), env(), "", work_);
  ASSERT_EQ(help.status, 0) << help.err;
  const std::string marker = "Example: ";
  const size_t at = help.out.find(marker);
  ASSERT_NE(at, std::string::npos) << help.out;
  const size_t end = help.out.find('\n', at);
  const std::string example = help.out.substr(at + marker.size(), end - at - marker.size());
  ASSERT_TRUE(example.starts_with("--config ")) << example;
  // The program's path is handed to the shell as an argument, never put into its text.
  auto r = run_program({"/bin/bash", "-c", "\"$1\" " + example + " hello", "bash", vesk_binary()},
                       env(), "", work_);
  ASSERT_EQ(r.status, 0) << example << "\n" << r.err;
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.request(0).body_json()["max_tokens"], 4096) << server_.request(0).body;
}

}  // namespace
}  // namespace vesk::test_support
