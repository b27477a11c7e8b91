#include "cli/secrets.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::cli {
namespace {

// Whether `bytes` holds nothing but zero bytes.
bool all_zero(std::string_view bytes) { return bytes.find_first_not_of('\0') == std::string_view::npos; }

// The test process's own state that hide_process_secrets changes, put back at the end:
// the variables of kSecretVariables and whether the process may be dumped.
class HideProcessSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dumpable_ = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    for (std::string_view name : kSecretVariables) {
      const char* v = std::getenv(std::string(name).c_str());
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    (void)::prctl(PR_SET_DUMPABLE, dumpable_, 0, 0, 0);
  }

  int dumpable_ = 1;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  // Entries handed to putenv: they outlive the environment block's use of them, which
  // ends in TearDown at the latest.
  std::vector<std::string> entries_;
};

// /proc/<pid>/environ and /proc/<pid>/cmdline show the bytes the program started with.
// Each variable that may hold the key has its bytes there erased, while it still reads
// as the key from a copy elsewhere; each option that may hold the key has its value
// erased in the argument vector, and nothing else is touched.
TEST_F(HideProcessSecretsTest, TheKeysBytesTheProgramStartedWithAreErased) {
  // The entries of the environment block, as putenv places the caller's own bytes there.
  entries_.reserve(std::size(kSecretVariables));
  for (std::string_view name : kSecretVariables) {
    entries_.push_back(std::string(name) + "=sk-environment-key-" + std::string(name));
    ASSERT_EQ(::putenv(entries_.back().data()), 0);
  }
  // An argument vector with each option's value, an option that holds no key, and an
  // option with no value at its end.
  std::vector<std::string> args = {"vesk"};
  for (std::string_view option : kSecretOptions) {
    args.emplace_back(option);
    args.push_back("sk-argument-key-" + std::string(option));
  }
  args.insert(args.end(), {"--model", "pro", std::string(kSecretOptions[0])});
  const std::vector<std::string> before = args;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  hide_process_secrets(static_cast<int>(args.size()), argv.data());

  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  for (size_t i = 0; i < std::size(kSecretVariables); ++i) {
    const std::string name(kSecretVariables[i]);
    SCOPED_TRACE(name);
    const std::string_view entry = entries_[i];
    EXPECT_EQ(entry.substr(0, name.size() + 1), name + "=");
    EXPECT_TRUE(all_zero(entry.substr(name.size() + 1))) << entry;
    const char* now = std::getenv(name.c_str());
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(std::string_view(now), "sk-environment-key-" + name);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    SCOPED_TRACE(before[i]);
    const bool value = i >= 2 && i < 1 + 2 * std::size(kSecretOptions) && i % 2 == 0;
    if (value) {
      EXPECT_TRUE(all_zero(args[i])) << args[i];
    } else {
      EXPECT_EQ(args[i], before[i]);
    }
  }
}

}  // namespace
}  // namespace vesk::cli
