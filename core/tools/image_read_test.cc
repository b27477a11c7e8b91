/*
 * Tests image reading at three levels: whole Read calls through the tool runner, the
 * classification of targets, and single reads from disk, from the image store and from a stub
 * virtual file system. The shared fixture sets up a working directory with a 64x32 PNG of 2048
 * bytes and a text file, and a second directory for the store. Tests change the fixture's settings
 * between calls, so the order of statements within a test matters. Many error texts are compared
 * whole, so rewording a message means changing it here too.
 */
#include "core/tools/image_read.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/admission.h"
#include "core/agent/tool_runner.h"
#include "core/session/image_cache.h"
#include "core/tools/builtin.h"
#include "core/tools/surface.h"
#include "tests/support/files.h"
#include "tests/support/image_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_context.h"

namespace vesk::tools {
namespace {

using agent::ImageUsage;
using agent::run_tool_calls;
using agent::RunnerImages;

using test_support::write_file;

// `size` is the length of the whole file, not of its pixel data: png(64, 32, 2048) is 2048 bytes
// long, which the byte limit test counts on.
std::string png(uint32_t w, uint32_t h, size_t size = 64) {
  return test_support::png_bytes(w, h, size);
}
using test_support::gif_bytes;

// A virtual file system holding images (path -> declared MIME type and bytes).
class ImageVfs final : public ReadOnlyVfs {
 public:
  Result<VirtualReadResult> read_virtual(const VirtualReadRequest& request) const override {
    return VirtualReadResult{.content = "text of " + request.path};
  }
  // Gives one of three outcomes: an error for "broken.png", a copy of a listed image, or nothing
  // for an unknown path. The byte limit is ignored, so an oversized image reaches the caller's own
  // size check.
  Result<std::optional<VirtualImage>> read_virtual_image(std::string_view path,
                                                         uint64_t) const override {
    if (path == "broken.png") return fail(Error("backend down").context("fetch broken.png"));
    for (const auto& [p, image] : images) {
      if (p == path) return std::optional<VirtualImage>(image);
    }
    return std::optional<VirtualImage>();
  }
  std::vector<std::pair<std::string, VirtualImage>> images;
};

class ImageReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store lives outside the working directory, so stored objects do not appear among the
    // files that the tests read.
    ctx_.images = std::make_shared<session::ImageStore>(home_.path());
    write_file(tmp_.path() / "logo.png", png(64, 32, 2048));
    write_file(tmp_.path() / "notes.txt", "hello\nworld\n");
  }

  std::string sniff_error(std::string_view target) {
    auto r = sniff_image_target(target, ctx_, settings_);
    EXPECT_FALSE(r) << target;
    // An unexpected success is recorded above and then gives an empty text, so the caller's
    // comparison fails without touching a missing error.
    return r ? std::string() : r.error().full();
  }

  // Sniffs the target (which must be an image) and reads it; the read's error text.
  std::string read_error(std::string_view target) {
    auto sniffed = sniff_image_target(target, ctx_, settings_);
    if (!sniffed || !*sniffed) {
      // ADD_FAILURE is used because the ASSERT macros return without a value and so cannot stand
      // in a function that returns a string.
      ADD_FAILURE() << target << " is not an image target";
      return {};
    }
    // Built anew on each call, because a reader keeps its own copy of the settings and would miss
    // later changes to `settings_`.
    FileImageReader reader(settings_);
    auto read = reader.read_image_file(**sniffed, ctx_);
    if (!read) return read.error().full();
    ADD_FAILURE() << target << " was read";
    return {};
  }

  // Must be declared before `ctx_`, whose initializer uses its path; members are initialized in
  // order of declaration.
  test_support::TempDir tmp_{"vesk-image-read"};
  test_support::TempDir home_{"vesk-image-home"};
  ToolContext ctx_ = test_support::make_tool_context(tmp_.path());
  std::optional<ImageReadSettings> settings_ = config::default_image_url_limits();
};

// ---- Through the tool runner --------------------------------------------------------

class ImageRunnerTest : public ImageReadTest {
 protected:
  // Runs one Read call per path, all in a single group, and returns the results. The reader is
  // lent through a shared pointer that owns nothing, so the caller's object is not deleted with
  // it.
  std::vector<ToolResult> run_reads(std::vector<std::string> paths, ImageReader& reader) {
    agent::ToolExecutor executor(ctx_);
    config::ToolSettings settings;
    settings.enabled_tools = {"Read"};
    auto surface = resolve_tool_surface(settings, false, false, {});
    EXPECT_TRUE(surface) << surface.error().full();
    executor.ctx.surface = surface->surface;
    executor.tools = builtin_tools();
    std::vector<llm::ToolCall> calls;
    for (size_t i = 0; i < paths.size(); ++i) {
      calls.push_back(test_support::make_tool_call("Read", {{"path", paths[i]}}));
      // Distinct ids, "c0", "c1" and so on, tell the calls of the group apart.
      calls.back().id = "c" + std::to_string(i);
    }
    ImageUsage usage;
    // The reader outlives the group, which joins its calls before it returns.
    RunnerImages images{.reader = std::shared_ptr<ImageReader>(std::shared_ptr<void>(), &reader)};
    auto results = run_tool_calls(executor, std::move(calls), usage, images);
    EXPECT_TRUE(results);
    // A failed run gives an empty vector, so the size assertion in the test stops it before it
    // indexes a result.
    return results ? *results : std::vector<ToolResult>{};
  }
};

TEST_F(ImageRunnerTest, AnImageCapableModelGetsTheNoticeAndOneStoredAttachment) {
  FileImageReader reader(settings_);
  const std::string bytes = png(64, 32, 2048);
  // Computed from the bytes alone, before anything is stored. The second call can therefore
  // succeed only if the first has put the image into the store by then.
  const std::string id = session::image_object_id(bytes);
  auto results = run_reads({"logo.png", "image://" + id}, reader);
  ASSERT_EQ(results.size(), 2u);

  const ToolResult& local = results[0];
  EXPECT_EQ(local.content,
            "Image: 64x32 image/png (2.0 KB) — logo.png\n"
            "[The image will be attached to the next model request.]");
  EXPECT_TRUE(local.status.is_succeeded());
  ASSERT_TRUE(local.image);
  EXPECT_EQ(local.image->object_id, id);
  EXPECT_EQ(local.image->source, "logo.png");
  EXPECT_EQ(local.image->bytes, 2048u);
  EXPECT_EQ(local.image->format, base::kImagePng);

  // The reference finds the stored object again and names no path.
  const ToolResult& stored = results[1];
  ASSERT_TRUE(stored.image) << stored.content;
  EXPECT_EQ(stored.image->object_id, id);
  EXPECT_EQ(stored.image->source, "");
  // rfind with position 0 tests for a prefix. Nothing stands between the dash and the line end,
  // because a stored image has no path to show.
  EXPECT_EQ(stored.content.rfind("Image: 64x32 image/png (2.0 KB) — \n", 0), 0u);

  // A resumed session (a new store on the same home) reads the same bytes.
  session::ImageStore resumed(home_.path());
  // The limit of 1048576 bytes is far above the 2048 stored, so only the lookup is tested.
  auto reopened = session::open_image_object(resumed, id, 1 << 20);
  ASSERT_TRUE(reopened && *reopened);
  EXPECT_EQ(**reopened, bytes);
}

TEST_F(ImageRunnerTest, AModelWithoutImagesGetsReadsTextAnswer) {
  // No settings means that classification finds no image, and even a real PNG falls through to
  // text reading, which complains about its encoding.
  FileImageReader reader(std::nullopt);
  auto results = run_reads({"logo.png", "notes.txt"}, reader);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].image);
  EXPECT_EQ(results[0].content.find("Image:"), std::string::npos) << results[0].content;
  EXPECT_NE(results[0].content.find("valid UTF-8"), std::string::npos) << results[0].content;
  EXPECT_FALSE(results[1].image);
  EXPECT_NE(results[1].content.find("hello"), std::string::npos);
  // Nothing was stored.
  EXPECT_FALSE(std::filesystem::exists(ctx_.images->objects_dir()));
}

TEST_F(ImageRunnerTest, RefusalsBecomeTheCallsFailure) {
  FileImageReader reader(settings_);
  // The two targets fail at different steps: the first is classified as an image and refused when
  // read, the second is already an error of classification. Each must end as the result of its own
  // call and leave the group running.
  auto results = run_reads({"logo.png:raw", "image://abc"}, reader);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].image);
  EXPECT_NE(results[0].content.find(
                "image files do not support line selectors or raw mode: logo.png"),
            std::string::npos)
      << results[0].content;
  EXPECT_NE(results[1].content.find("Error: invalid image reference: image://abc"),
            std::string::npos)
      << results[1].content;
}

// ---- Classification -----------------------------------------------------------------

TEST_F(ImageReadTest, SniffTellsImagesFromEverythingElse) {
  // Eleven bytes still hold the full 8-byte PNG signature, yet the expected answer is no image:
  // the sniffer wants more than the signature.
  write_file(tmp_.path() / "short.png", png(1, 1).substr(0, 11));
  write_file(tmp_.path() / "sub" / "pic.gif", gif_bytes(3, 4));
  // In turn: plain text, text with a selector, a header cut short, a missing file, a web address,
  // and a real image whose line number 0 is not accepted as a selector.
  const char* not_images[] = {"notes.txt", "notes.txt:1-5", "short.png", "missing.png",
                              "https://example.com/logo.png", "logo.png:0"};
  for (const char* target : not_images) {
    auto r = sniff_image_target(target, ctx_, settings_);
    // Being no image is a success with an empty value, not an error, so the two levels are checked
    // apart.
    ASSERT_TRUE(r) << target;
    EXPECT_FALSE(*r) << target;
  }

  // A selector does not stop classification. It is only noted in the target, and the refusal comes
  // when the image is read.
  auto local = sniff_image_target("sub/pic.gif:2", ctx_, settings_);
  ASSERT_TRUE(local && *local);
  EXPECT_EQ((*local)->file, tmp_.path() / "sub" / "pic.gif");
  EXPECT_EQ((*local)->display_path, "sub/pic.gif");
  EXPECT_TRUE((*local)->selector_or_raw);
  EXPECT_FALSE((*local)->stored_id);

  // A well-formed id is enough here. No such object was stored, because classification does not
  // look into the store.
  const std::string id = "sha256:" + std::string(64, 'a');
  auto stored = sniff_image_target("image://" + id, ctx_, settings_);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->stored_id, id);

  // Without image settings nothing is an image, a malformed reference included.
  for (const char* target : {"logo.png", "image://abc"}) {
    auto r = sniff_image_target(target, ctx_, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << target;
  }
}

// What `call` answers, run on a thread of its own; when it has not answered within 5 s
// (waiting on the named pipe `fifo`), a writer is let in so that the thread can end,
// and nothing is returned.
std::optional<std::string> answer_without_waiting(const std::filesystem::path& fifo,
                                                  std::function<std::string()> call) {
  // Shared with the thread, so that the promise outlives this function while set_value is still
  // finishing.
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = done->get_future();
  // Detached, because joining a thread stuck on the pipe would hang the test run instead of
  // failing the test.
  std::thread([call = std::move(call), done] { done->set_value(call()); }).detach();
  if (answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return answer.get();
  // Opening the write end releases a reader that waits in open, and closing it gives that reader
  // end of file. O_NONBLOCK makes this open fail at once when nobody is reading, instead of
  // waiting in turn.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (writer >= 0) ::close(writer);
  // The call may use the fixture and the caller's locals, so it has to be over before this
  // function returns.
  answer.wait();
  return std::nullopt;
}

TEST_F(ImageReadTest, SniffNeverWaitsOnANamedPipe) {
  const std::filesystem::path fifo = tmp_.path() / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::optional<std::string> answer = answer_without_waiting(fifo, [this] {
    auto r = sniff_image_target("pipe.png", ctx_, settings_);
    return std::string(r && !*r ? "no image" : "image or error");
  });
  // An empty answer means the call was still waiting after 5 seconds; a wrong classification is
  // caught by the next line.
  ASSERT_TRUE(answer) << "sniffing a named pipe waited for a writer";
  EXPECT_EQ(*answer, "no image");
}

TEST_F(ImageReadTest, MalformedReferencesAreRefusedWithTheWholeText) {
  // The first id has the right length but upper-case digits, the second has no "sha256:" prefix,
  // and the third is one digit too long.
  const std::string upper = "image://sha256:" + std::string(64, 'A');
  EXPECT_EQ(sniff_error(upper), "Error: invalid image reference: " + upper);
  EXPECT_EQ(sniff_error("image://abc"), "Error: invalid image reference: image://abc");
  const std::string long_id = "image://sha256:" + std::string(65, 'a');
  EXPECT_EQ(sniff_error(long_id), "Error: invalid image reference: " + long_id);
}

// ---- Reading and checks -------------------------------------------------------------

TEST_F(ImageReadTest, EveryLocalRefusalHasItsText) {
  // Fixed here so that the numbers in the messages do not depend on the defaults. GIF is left out
  // of the allowed formats, which makes the well-formed anim.gif fail on its format alone.
  settings_->max_dimension = 16384;
  settings_->max_pixels = 16000000;
  settings_->allowed_mime = {config::ImageMime::Png, config::ImageMime::Jpeg};
  // Begins like a GIF, so it passes classification, but the rest is no header and the probe
  // refuses it.
  write_file(tmp_.path() / "fake.gif", "GIF is not an image at all");
  write_file(tmp_.path() / "zero.png", png(0, 10));
  // 20000 x 10 is only 200000 pixels, far below the pixel limit, so the side limit alone can
  // refuse it. The tall image tests the other side in the same way.
  write_file(tmp_.path() / "wide.png", png(20000, 10));
  write_file(tmp_.path() / "tall.png", png(10, 20000));
  // Both sides are within 16384, but 4096 x 4096 is 16777216 pixels, just over the limit of
  // 16000000.
  write_file(tmp_.path() / "big.png", png(4096, 4096));
  write_file(tmp_.path() / "anim.gif", gif_bytes(10, 10));
  write_file(tmp_.path() / "dir" / "deep.png", png(2, 2));
  struct Case {
    const char* target;
    std::string error;
  };
  const Case cases[] = {
      {"logo.png:1-5", "Error: image files do not support line selectors or raw mode: logo.png"},
      {"dir/deep.png:raw",
       "Error: image files do not support line selectors or raw mode: dir/deep.png"},
      {"fake.gif", "Error: invalid image: header or dimensions could not be parsed"},
      {"zero.png", "Error: invalid image: header or dimensions could not be parsed"},
      {"anim.gif", "Error: unsupported image mime image/gif for the current model"},
      {"wide.png",
       "Error: image side 20000x10 exceeds the 16384px per-side limit; downscale the image and "
       "retry"},
      {"tall.png",
       "Error: image side 10x20000 exceeds the 16384px per-side limit; downscale the image and "
       "retry"},
      {"big.png",
       "Error: image exceeds the 16000000px decoded-size limit; downscale the image and retry"},
  };
  for (const Case& c : cases) {
    // All cases share the assertion below, so the trace is what names the failing target.
    SCOPED_TRACE(c.target);
    EXPECT_EQ(read_error(c.target), c.error);
  }
}

TEST_F(ImageReadTest, TheByteLimitAdmitsExactlyItsSize) {
  // Exactly the size of logo.png, so this is the largest file that the limit still admits.
  settings_->max_image_bytes = 2048;
  auto target = sniff_image_target("logo.png", ctx_, settings_);
  ASSERT_TRUE(target && *target);
  auto read = read_image_target(**target, ctx_, settings_);
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_EQ(read->bytes, png(64, 32, 2048));
  EXPECT_EQ(read->size, 2048u);
  EXPECT_EQ(read->source, "logo.png");
  EXPECT_FALSE(read->object_id);
  EXPECT_EQ(read->mime, config::ImageMime::Png);
  EXPECT_EQ(read->width, 64u);
  EXPECT_EQ(read->height, 32u);

  // A file larger than the first read buffer is read whole.
  write_file(tmp_.path() / "large.png", png(5, 5, 300000));
  // Again exactly the file's size, and more than four times the first buffer of 65536 bytes, so
  // the read has to loop and grow its buffer.
  settings_->max_image_bytes = 300000;
  auto large = read_image_target(ImageTarget{.file = tmp_.path() / "large.png"}, ctx_, settings_);
  ASSERT_TRUE(large) << large.error().full();
  EXPECT_EQ(large->bytes.size(), 300000u);

  // One byte less than the file. The read stops at its cap of 2048 bytes, and 2048 is more than
  // 2047, so the file is refused.
  settings_->max_image_bytes = 2047;
  EXPECT_EQ(read_error("logo.png"),
            "Error: image file exceeds the 2047 byte limit; downscale the image and retry");
}

TEST_F(ImageReadTest, ReadsFailWithoutSettingsAndForVanishedFiles) {
  auto target = sniff_image_target("logo.png", ctx_, settings_);
  ASSERT_TRUE(target && *target);
  auto off = read_image_target(**target, ctx_, std::nullopt);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().full(), "image reading is not enabled in this session");

  // Removed after classification, so the read has to report the loss itself.
  std::filesystem::remove(tmp_.path() / "logo.png");
  auto gone = read_image_target(**target, ctx_, settings_);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().full().find("No such file or directory"), std::string::npos)
      << gone.error().full();
}

// A named pipe put in the image's place after it was sniffed is refused, not waited on.
TEST_F(ImageReadTest, ReadNeverWaitsOnANamedPipeSwappedIn) {
  auto target = sniff_image_target("logo.png", ctx_, settings_);
  ASSERT_TRUE(target && *target);
  const std::filesystem::path fifo = tmp_.path() / "logo.png";
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The target is copied into the lambda, while the path and the context are used in place.
  const std::optional<std::string> answer = answer_without_waiting(fifo, [this, t = **target] {
    auto r = read_image_target(t, ctx_, settings_);
    return r ? std::string("read") : r.error().full();
  });
  ASSERT_TRUE(answer) << "reading a named pipe waited for a writer";
  // This text comes from the low-level read and so names the full path, not the display path of
  // the other refusals.
  EXPECT_EQ(*answer, fifo.string() + " is not a regular file");
}

TEST_F(ImageReadTest, StoredReferencesAreReadFromTheStoreAndChecked) {
  const std::string bytes = png(7, 9, 100);
  auto id = session::store_image_object(*ctx_.images, bytes);
  ASSERT_TRUE(id) << id.error().full();
  // Built by hand with only the id set, which skips classification and selects the store branch.
  auto read = read_image_target(ImageTarget{.stored_id = *id}, ctx_, settings_);
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_EQ(read->object_id, *id);
  EXPECT_EQ(read->source, "");
  EXPECT_EQ(read->width, 7u);
  EXPECT_EQ(read->bytes, bytes);

  // Well-formed but not stored, so the lookup finds nothing and the reference is reported as
  // missing.
  const std::string missing = "sha256:" + std::string(64, '0');
  auto none = read_image_target(ImageTarget{.stored_id = missing}, ctx_, settings_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full(), "Error: image://" + missing + " not found in image cache");

  // The store's own refusal passes through: an object over the byte limit.
  settings_->max_image_bytes = 50;
  auto over = read_image_target(ImageTarget{.stored_id = *id}, ctx_, settings_);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().full().find("exceeds the 50 byte limit"), std::string::npos)
      << over.error().full();

  // Stored bytes are checked like a file's.
  settings_->max_image_bytes = 1000;
  // The width of 7 fits and the height of 9 does not, so the taller side alone triggers the
  // refusal. The byte limit was raised first, or the read would still fail on size.
  settings_->max_dimension = 8;
  auto wide = read_image_target(ImageTarget{.stored_id = *id}, ctx_, settings_);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().full(),
            "Error: image side 7x9 exceeds the 8px per-side limit; downscale the image and retry");
}

// ---- Virtual file system ------------------------------------------------------------

TEST_F(ImageReadTest, VirtualCandidatesAreReadThroughTheVirtualFileSystem) {
  auto vfs = std::make_shared<ImageVfs>();
  // The second entry declares a type that its PNG bytes contradict. The third begins like a GIF
  // but has no usable header, so it fails before its declared type is compared.
  vfs->images = {{"img/ok.png", {png(3, 2), "image/png"}},
                 {"img/jpg.png", {png(3, 2), "image/jpg"}},
                 {"img/bad.png", {"GIF but not really", "image/gif"}}};
  ctx_.vfs = vfs;
  // Copies the settings as they are now; the lower byte limit set further down does not reach this
  // reader.
  FileImageReader reader(settings_);

  auto candidate = sniff_image_target("img/ok.png", ctx_, settings_);
  ASSERT_TRUE(candidate && *candidate);
  EXPECT_TRUE((*candidate)->in_vfs);
  auto ok = reader.read_image_file(**candidate, ctx_);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->source, "img/ok.png");
  EXPECT_EQ((*ok)->width, 3u);
  EXPECT_FALSE((*ok)->object_id);

  // A file the virtual file system calls no image goes to Read as text.
  auto text = reader.read_image_file(ImageTarget{.file = "notes.txt", .in_vfs = true}, ctx_);
  // Success without an image is the signal to fall back to text, and it must not be confused with
  // an error.
  ASSERT_TRUE(text);
  EXPECT_FALSE(*text);

  struct Case {
    ImageTarget target;
    std::string error;
  };
  const Case cases[] = {
      {{.file = "img/jpg.png", .in_vfs = true},
       "Error: virtual filesystem declared image/jpg but the bytes are image/png"},
      {{.file = "img/bad.png", .in_vfs = true},
       "Error: invalid image: header or dimensions could not be parsed"},
      {{.file = "img/ok.png", .selector_or_raw = true, .in_vfs = true},
       "Error: image files do not support line selectors or raw mode: img/ok.png"},
      {{.file = "broken.png", .in_vfs = true},
       "image read failed for broken.png: fetch broken.png: backend down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = reader.read_image_file(c.target, ctx_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), c.error);
  }

  // Passed directly to prepare_vfs_candidate, since `reader` still holds the old limit. The stub
  // returns all 64 bytes regardless, so the refusal comes from the size check made after the
  // fetch.
  settings_->max_image_bytes = 10;
  auto big = prepare_vfs_candidate(**candidate, ctx_, settings_);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().full(),
            "Error: image file exceeds the 10 byte limit; downscale the image and retry");

  // The candidate outlives the file system it was found in, and the read must report that instead
  // of using a null pointer.
  ctx_.vfs = nullptr;
  auto no_vfs = prepare_vfs_candidate(**candidate, ctx_, settings_);
  ASSERT_FALSE(no_vfs);
  EXPECT_EQ(no_vfs.error().full(), "vfs candidate without a virtual filesystem");
}

}  // namespace
}  // namespace vesk::tools
