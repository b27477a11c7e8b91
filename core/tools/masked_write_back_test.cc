/*
 * Checks when a write is refused because the redaction mark would replace a key. The first test
 * runs a table of old and new texts through the pure text rule and compares the line number named
 * in the refusal. The second goes through real files, where the old text has to be read first, and
 * covers targets that are new, not regular files or too large. Both build their texts with a
 * placeholder that is expanded to one known key, and both give that key to the mask.
 */
#include "core/tools/masked_write_back.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

constexpr std::string_view kKey = "sk-live-0123456789";

// Expands every "KEY!" in `text`. The search resumes at the start of the key just inserted, so the
// loop ends only because kKey does not itself contain "KEY!".
std::string with_key(std::string_view text) {
  std::string out(text);
  for (size_t at = out.find("KEY!"); at != std::string::npos; at = out.find("KEY!", at)) {
    out.replace(at, 4, kKey);
  }
  return out;
}

// Each row writes `new_text` over a file holding `old_text` ("KEY!" stands for the key);
// `line` is the line the refusal names, 0 when the write goes ahead.
TEST(MaskedWriteBackTest, RefusesTheMarkOnlyWhereItWouldReplaceAKey) {
  const base::SecretMask secrets({std::string(kKey)});
  struct Case {
    std::string_view what, old_text, new_text;
    size_t line;
  };
  const Case cases[] = {
      {"the file written back as shown", "A=1\nTOKEN=KEY!\nB=2\n", "A=1\nTOKEN=[redacted]\nB=2\n", 2},
      {"the key's line rewritten around the mark", "TOKEN=KEY!\n", "TOKEN=[redacted] # old\n", 1},
      {"one of two copies of the key lost", "K=KEY!\n# backup KEY!\n",
       "K=KEY!\n# backup [redacted]\n", 2},
      {"one of two identical key lines written back masked", "K=KEY!\nA=1\nK=KEY!\n",
       "K=KEY!\nA=1\nK=[redacted]\n", 3},
      {"another line changed, the key kept", "A=1\nTOKEN=KEY!\n", "A=2\nTOKEN=KEY!\n", 0},
      {"the key's line removed on purpose", "A=1\nTOKEN=KEY!\n", "A=1\n", 0},
      {"the key's line written back below a mark the file held", "see [redacted]\nTOKEN=KEY!\n",
       "see [redacted]\nTOKEN=[redacted]\n", 2},
      {"an example line kept and the key's line written back masked",
       "DEEPSEEK_API_KEY=[redacted]\nDEEPSEEK_API_KEY=KEY!\n", "DEEPSEEK_API_KEY=[redacted]\n", 1},
      {"the example line dropped and the key's line written back masked",
       "# e.g. DEEPSEEK_API_KEY=[redacted]\nA=1\nDEEPSEEK_API_KEY=[redacted]\nDEEPSEEK_API_KEY=KEY!\n",
       "A=1\nDEEPSEEK_API_KEY=[redacted]\n", 2},
      {"an example line and the key's line both kept", "T=[redacted]\nT=KEY!\n",
       "T=[redacted]\nT=KEY!\nB=2\n", 0},
      {"a mark the file already held", "see [redacted]\nTOKEN=KEY!\n",
       "see [redacted]\nTOKEN=KEY!\nC=3\n", 0},
      {"the key's line removed beside a mark the file held", "see [redacted]\nTOKEN=KEY!\n",
       "see [redacted]\n", 0},
      {"a mark added while every key stays", "TOKEN=KEY!\n", "TOKEN=KEY!\nnote: [redacted]\n", 0},
      {"a file without a key", "docs say [redacted]\n", "docs say [redacted]\nand [redacted]\n", 0},
      {"a CRLF file written back masked with its own line ends", "A=1\r\nTOKEN=KEY!\r\n",
       "A=1\r\nTOKEN=[redacted]\r\n", 2},
      {"a CRLF file written back masked with LF line ends", "A=[redacted]\r\nTOKEN=KEY!\r\n",
       "A=[redacted]\nTOKEN=[redacted]\n", 2},
      {"the key's last line without a line feed written back masked", "A=1\nTOKEN=KEY!",
       "A=1\nTOKEN=[redacted]\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto refusal = masked_key_refusal(secrets, "dir/.env", with_key(c.old_text),
                                            with_key(c.new_text));
    if (c.line == 0) {
      // `*refusal` is evaluated only when the check fails, which is when there is a refusal to
      // print.
      EXPECT_FALSE(refusal) << *refusal;
      continue;
    }
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(refusal->starts_with("Error: refusing to write dir/.env: line " +
                                     std::to_string(c.line) + " would hold \"[redacted]\""))
        << *refusal;
    // The refusal is text for the model, so it must not give away the key it protects.
    EXPECT_EQ(refusal->find(kKey), std::string::npos);
  }
  // Without a known key nothing is refused.
  EXPECT_FALSE(masked_key_refusal(base::SecretMask(), "f", with_key("T=KEY!\n"), "T=[redacted]\n"));
}

// Each target takes a different way through masked_key_write_refusal: content that is read and
// compared, a read that fails and lets the write go ahead, and a file over the size limit.
TEST(MaskedWriteBackTest, AWholeFileWriteReadsTheFileItWouldReplace) {
  const test_support::TempDir dir("vesk-write-back");
  const base::SecretMask secrets({std::string(kKey)});
  base::FileOps& ops = *base::real_file_ops();
  const std::string env = (dir.path() / ".env").string();
  test_support::write_file(env, with_key("TOKEN=KEY!\n"));
  const auto refused = masked_key_write_refusal(secrets, ops, env, ".env", "TOKEN=[redacted]\n");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("Error: refusing to write .env: line 1 ")) << *refused;

  // Nothing to lose: a new file, and a named pipe (opened without waiting for a writer).
  EXPECT_FALSE(masked_key_write_refusal(secrets, ops, (dir.path() / "new").string(), "new",
                                        "TOKEN=[redacted]\n"));
  const std::string fifo = (dir.path() / "fifo").string();
  // A pipe has no stored content that could hold a key. Nothing ever opens the other end here, so
  // a read that waited for a writer would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(masked_key_write_refusal(secrets, ops, fifo, "fifo", "TOKEN=[redacted]\n"));

  // A file too large to check is refused, with the mark only.
  const std::string big = (dir.path() / "big.log").string();
  test_support::write_file(big, "");
  // Growing the empty file sets its size to one byte over the limit without writing 16 MiB of
  // data.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxWriteBackCheckBytes + 1)), 0);
  const auto too_large = masked_key_write_refusal(secrets, ops, big, "big.log", "[redacted]\n");
  ASSERT_TRUE(too_large);
  EXPECT_NE(too_large->find("too large"), std::string::npos) << *too_large;
  // Without the mark in the new text the function returns before it looks at the file, so the size
  // does not matter.
  EXPECT_FALSE(masked_key_write_refusal(secrets, ops, big, "big.log", "plain\n"));
}

}  // namespace
}  // namespace vesk::tools
