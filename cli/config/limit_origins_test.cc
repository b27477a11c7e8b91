#include <gtest/gtest.h>

#include <filesystem>

#include "cli/config/check.h"
#include "cli/config/env.h"
#include "cli/config/layering.h"
#include "cli/config/sdk_options.h"
#include "tests/support/files.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

namespace vesk::cli {
namespace {

namespace fs = std::filesystem;

// A refused limit names the section key and the source that set the value in force.
TEST(LimitOrigins, ARefusedLimitNamesTheFileAndKeyThatSetIt) {
  test_support::TempDir tmp("vesk-limit-origins");
  const fs::path home = tmp.path() / "home";
  const fs::path work = tmp.path() / "work";
  fs::create_directories(home);
  fs::create_directories(work);
  const auto check = [&](CliSettings s) {
    Warnings w;
    const ConfigSources sources{env_from_map({{"DEEPSEEK_API_KEY", "k"}}), home.string(),
                                work.string()};
    auto loaded = load_configuration(s, sources, w);
    EXPECT_TRUE(loaded) << loaded.error().message();
    auto st = check_cli_settings(s);
    return st ? std::string() : st.error().message();
  };
  const std::string user = (home / ".veskrc").string();
  const std::string project = (work / ".veskrc").string();

  test_support::write_file(home / ".veskrc", "[generation]\nmax_tokens = 0\n");
  EXPECT_EQ(check(default_cli_settings()),
            "max_tokens must be greater than 0 (generation.max_tokens in " + user + ")");

  // A later layer's value is the one in force: the project file is named.
  test_support::write_file(home / ".veskrc", "[generation]\nmax_tokens = 100\nmax_turns = 0\n");
  test_support::write_file(work / ".veskrc", "[context]\nmax_context = \"60k\"\n");
  EXPECT_EQ(check(default_cli_settings()),
            "max_turns must be greater than 0 (generation.max_turns in " + user + ")");
  // A budget nobody chose follows max_context; one the user chose is named with it.
  test_support::write_file(home / ".veskrc", "");
  EXPECT_EQ(check(default_cli_settings()), "");
  test_support::write_file(home / ".veskrc", "[context]\ncontext_reserve_tokens = 64000\n");
  EXPECT_EQ(check(default_cli_settings()),
            "context_reserve_tokens (64000) does not fit max_context (60000): lower "
            "context_reserve_tokens to 15000, or raise max_context "
            "(context.context_reserve_tokens in " + user + "; context.max_context in " + project +
                ")");
  // The request's own limits come from no file.
  test_support::write_file(work / ".veskrc", "");
  test_support::write_file(home / ".veskrc", "[generation]\nmax_tokens = 100\n");
  CliSettings s = default_cli_settings();
  Warnings w;
  ASSERT_TRUE(load_configuration(s, {env_from_map({{"DEEPSEEK_API_KEY", "k"}}), home.string(),
                                     work.string()}, w));
  SdkSettingOptions request;
  request.max_tokens = 0;
  apply_sdk_options(request, s);
  EXPECT_EQ(test_support::error_of(check_cli_settings(s)).message(),
            "max_tokens must be greater than 0");
}

}  // namespace
}  // namespace vesk::cli
