/*
 * Checks rule and artifact reads end to end, mostly through `Read` and once through `Grep`,
 * against a temporary session directory. The fixture puts a host-only rule next to the built-in
 * one, and add_artifact stores an output file together with its index record. The tests compare
 * exact texts and error messages, so a change of wording in the handlers shows up here. They also
 * pin down the split of work on selectors: the handler drops what follows the id, and `Read` picks
 * the lines.
 */
#include "core/resources/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/prompt/inputs.h"
#include "core/resources/resource_fixture.h"
#include "core/tools/artifacts.h"
#include "core/tools/search.h"
#include "tests/support/files.h"

namespace vesk::resources {
namespace {

using test_support::write_file;

// Works on the context made by ResourceFixture, whose constructor has already run when this one
// adds the prompt inputs.
class RuleAndArtifactTest : public ResourceFixture {
 protected:
  RuleAndArtifactTest() {
    auto inputs = std::make_shared<prompt::PromptContext>();
    inputs->rule_set = prompt::builtin_rule();
    prompt::PromptRule hidden;
    hidden.id = "secret";
    hidden.title = "Host rule";
    hidden.exposure = capabilities::SkillExposure::HostOnly;
    hidden.source_label = "host rules";
    // by_id maps an id to its position in index, so the size is taken before the push_back below;
    // afterwards it would be one too high.
    inputs->rule_set.by_id.emplace(hidden.id, inputs->rule_set.index.size());
    inputs->rule_set.index.push_back(hidden);
    ctx_.prompt_inputs = inputs;
  }

  // An artifact file with its index line.
  void add_artifact(const std::string& id, const std::string& path, const std::string& text) {
    write_file(ctx_.artifacts->artifacts_dir / path, text);
    tools::ArtifactRecord record{.id = id, .tool = "Bash", .path = path, .bytes = text.size()};
    // The index file is rewritten whole from index_ on each call, so records added earlier in the
    // same test stay in it.
    index_ += tools::write_artifact_record(record) + "\n";
    write_file(ctx_.artifacts->index_path, index_);
  }

  std::string index_;
};

TEST_F(RuleAndArtifactTest, RuleListingAndRule) {
  const std::string listing =
      "# Rules\n- default-agent-rules [built-in]: Default response and edit discipline\n"
      "- secret [host rules]: Host rule\n";
  // The last form has slashes at both ends, which are stripped to leave `list`.
  for (const char* uri : {"rule://", "rule://list", "rule://all", "rule:///list/"}) {
    EXPECT_EQ(text(uri), listing) << uri;
  }
  const std::string rule = text("rule://default-agent-rules");
  EXPECT_TRUE(rule.starts_with(
      "# rule://default-agent-rules\n\nDescription: Default response and edit discipline\n"
      "Source: built-in\n\n"))
      << rule;
  EXPECT_TRUE(rule.ends_with(ctx_.prompt_inputs->rule_set.index[0].content));
  // The line selector is applied to the handler's text.
  EXPECT_EQ(text("rule://default-agent-rules:3-4"),
            "Description: Default response and edit discipline\nSource: built-in");

  EXPECT_EQ(error("rule://a/b"), "Error: invalid rule resource: rule://a/b");
  EXPECT_EQ(error("rule://nope"), "Error: rule not found: nope");
  EXPECT_EQ(error("rule://secret"), "Error: rule is host-only and cannot be read: secret");
}

TEST_F(RuleAndArtifactTest, ArtifactReadsTheStoredOutput) {
  add_artifact("bash-0001", "bash-0001.txt", "one\ntwo\nthree\nfour\nfive\n");
  auto whole = read_through_registry("artifact://bash-0001");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->uri, "artifact://bash-0001");
  EXPECT_EQ(whole->text, "one\ntwo\nthree\nfour\nfive\n");
  // Selector after the id: the handler ignores it, Read applies it.
  EXPECT_EQ(text("artifact://bash-0001:2+2"), "two\nthree");
  // A count that runs past the end is cut to the lines there are, whereas a start past the end, as
  // in the next check, is an error.
  EXPECT_EQ(text("artifact://bash-0001:2+100"), "two\nthree\nfour\nfive");
  EXPECT_EQ(error("artifact://bash-0001:7"),
            "Error: offset 7 exceeds total lines 5 in artifact://bash-0001");

  EXPECT_EQ(error("artifact://"), "Error: invalid artifact resource: artifact://");
  // Cutting at the colon leaves no id, so this fails like the bare prefix and never reaches the
  // lookup.
  EXPECT_EQ(error("artifact://:x"), "Error: invalid artifact resource: artifact://:x");
  EXPECT_EQ(error("artifact://bash-0009"), "Error: artifact not found: bash-0009");
  EXPECT_EQ(error("artifact://a.b"), "Error: invalid artifact id: a.b");
}

TEST_F(RuleAndArtifactTest, ArtifactRecordOutsideTheDirectoryIsRefused) {
  write_file(root() / "outside.txt", "private\n");
  // add_artifact writes through the same relative path, so the file the record names exists and
  // the refusal comes from the path, not from a missing file.
  add_artifact("bash-0001", "../../outside.txt", "x");
  EXPECT_EQ(error("artifact://bash-0001"),
            "Error: invalid artifact path for bash-0001: ../../outside.txt");
  // Here the recorded path is a plain name inside the directory, and only the link's target lies
  // outside.
  std::filesystem::create_symlink(root() / "outside.txt",
                                  ctx_.artifacts->artifacts_dir / "bash-0002.txt");
  // The record is added by hand because add_artifact would write its text through the link.
  tools::ArtifactRecord link{.id = "bash-0002", .tool = "Bash", .path = "bash-0002.txt"};
  index_ += tools::write_artifact_record(link) + "\n";
  write_file(ctx_.artifacts->index_path, index_);
  EXPECT_EQ(error("artifact://bash-0002"),
            "Error: invalid artifact path for bash-0002: bash-0002.txt");
}

TEST_F(RuleAndArtifactTest, SelectorOnEmptyAndShortTexts) {
  add_artifact("empty-0001", "empty-0001.txt", "");
  add_artifact("two-0001", "two-0001.txt", "a\nb");
  EXPECT_EQ(text("artifact://empty-0001:1"), "");
  // The last line counts even without a final line feed, so `a\nb` has two lines and 3 is the
  // first offset refused.
  EXPECT_EQ(text("artifact://two-0001:2"), "b");
  EXPECT_EQ(error("artifact://two-0001:3"),
            "Error: offset 3 exceeds total lines 2 in artifact://two-0001");
}

TEST_F(RuleAndArtifactTest, GrepSearchesResources) {
  add_artifact("bash-0001", "bash-0001.txt", "alpha\nbeta\nalphabet\n");
  auto out = tools::GrepTool().run(
      nlohmann::json{{"pattern", "^alpha"}, {"path", "artifact://bash-0001"}}, ctx_);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->text, "artifact://bash-0001:1:alpha\nartifact://bash-0001:3:alphabet\n");
  out = tools::GrepTool().run(nlohmann::json{{"pattern", "secret"}, {"path", "rule://"}}, ctx_);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->text, "rule://:3:- secret [host rules]: Host rule\n");
}

}  // namespace
}  // namespace vesk::resources
