#include "core/base/image_probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/image_bytes.h"

namespace vesk::base {
namespace {

using test_support::gif_bytes;
using test_support::jpeg_bytes;
using test_support::png_bytes;

TEST(ImageProbeTest, ReadsHandMadeHeadersOfEveryKind) {
  const std::string gif = gif_bytes(300, 16);
  const std::string vp8x = std::string("RIFF\0\0\0\0WEBPVP8X", 16) + std::string(8, '\0') +
                           std::string("\x1F\x00\x00\x09\x00\x00", 6);
  std::string vp8l = std::string("RIFF\0\0\0\0WEBPVP8L\0\0\0\0\x2F", 21);
  const uint32_t bits = (100 - 1) | ((50 - 1) << 14);
  for (int i = 0; i < 4; ++i) vp8l.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  vp8l += std::string(8, '\0');
  const std::string vp8 = std::string("RIFF\0\0\0\0WEBPVP8 \0\0\0\0\0\0\0\x9D\x01\x2A", 26) +
                          std::string("\x20\x00\x10\x00", 4);
  struct Case {
    std::string bytes;
    ImageProbe expected;
  };
  const std::vector<Case> cases = {
      {png_bytes(640, 480), {640, 480, kImagePng}},
      {jpeg_bytes(300, 200), {300, 200, kImageJpeg}},
      {gif, {300, 16, kImageGif}},
      {vp8x, {32, 10, kImageWebp}},
      {vp8l, {100, 50, kImageWebp}},
      {vp8, {32, 16, kImageWebp}},
      // Not images, or images whose header is cut short or unusable.
      {"not an image at all", {}},
      {png_bytes(1, 1).substr(0, 20), {}},            // IHDR cut off
      {png_bytes(0, 10), {}},                          // zero width
      {png_bytes(10, 0), {}},                          // zero height
      {jpeg_bytes(300, 200).substr(0, 16), {}},        // frame header cut off
      {jpeg_bytes(0, 200), {}},                        // zero width
      {std::string("\xFF\xD8\xFF\xD9", 4) + std::string(10, '\0'), {}},  // no frame
      {std::string("GIF is a format"), {}},      // signature only
      {gif.substr(0, 9), {}},                    // too short to sniff
      {vp8.substr(0, 28), {}},                   // VP8 sizes cut off
      {std::string("RIFF\0\0\0\0WEBPVP8Q", 16) + std::string(16, '\0'), {}},
      {std::string("RIFF\0\0\0\0AVI LIST", 16) + std::string(16, '\0'), {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(probe_image(cases[i].bytes), cases[i].expected);
  }
}

TEST(ImageProbeTest, SniffNeedsTwelveBytesAndASignature) {
  EXPECT_FALSE(sniff_image_magic(png_bytes(1, 1).substr(0, 11)));
  EXPECT_TRUE(sniff_image_magic(png_bytes(1, 1).substr(0, 12)));
  EXPECT_TRUE(sniff_image_magic("GIF is a format"));
  EXPECT_TRUE(sniff_image_magic(std::string("\xFF\xD8\xFF", 3) + std::string(9, 'x')));
  EXPECT_TRUE(sniff_image_magic(std::string("RIFF\0\0\0\0WEBP", 12)));
  EXPECT_FALSE(sniff_image_magic(std::string("RIFF\0\0\0\0WAVE", 12)));
  EXPECT_FALSE(sniff_image_magic("plain text file"));
  EXPECT_EQ(image_format_mime(kImageWebp), "image/webp");
  EXPECT_EQ(image_format_mime(kNotAnImage), "");
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Images shipped by Debian packages on this machine, with their known sizes.
TEST(ImageProbeTest, ReadsRealImageFiles) {
  struct Case {
    const char* path;
    ImageProbe expected;
  };
  const Case cases[] = {
      {"/usr/share/gitweb/static/git-logo.png", {72, 27, kImagePng}},
      {"/usr/share/gitweb/static/git-favicon.png", {16, 16, kImagePng}},
      {"/usr/share/doc/nodejs/thin-white-stripe.jpg", {493, 58, kImageJpeg}},
      {"/usr/share/doc/libxslt1-dev/html/smallfootonly.gif", {48, 60, kImageGif}},
  };
  int found = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (!std::filesystem::is_regular_file(c.path)) continue;
    ++found;
    const std::string bytes = slurp(c.path);
    EXPECT_EQ(probe_image(bytes), c.expected);
    // Only the header matters: the first part of the file gives the same answer.
    EXPECT_EQ(probe_image(std::string_view(bytes).substr(0, 4096)), c.expected);
  }
  if (found == 0) GTEST_SKIP() << "no packaged image files on this machine";
}

}  // namespace
}  // namespace vesk::base
