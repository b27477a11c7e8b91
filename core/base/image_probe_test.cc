/*
 * Runs probe_image(), sniff_image_magic() and image_format_mime() against small images built in
 * memory and, where present, against image files on disk. Inputs for the probe sit in tables, and
 * a loop compares each whole ImageProbe with the expected one, so a refused image must come back
 * with zero sides as well as kNotAnImage. WebP containers are assembled here from chunks, while
 * PNG, JPEG and GIF bytes come from shared helpers and are then cut or patched at fixed offsets.
 * Those offsets depend on the helpers' layout, so the two must change together.
 */
#include "core/base/image_probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/hash.h"
#include "tests/support/image_bytes.h"

namespace vesk::base {
namespace {

using test_support::gif_bytes;
using test_support::jpeg_bytes;
using test_support::png_bytes;

// A RIFF/WEBP container holding the given chunks.
std::string webp(const std::string& chunks) {
  // The explicit length 12 keeps the four NUL bytes, which would otherwise end the string early.
  // They are the RIFF size field, left at 0; the cases below expect such images to be read all the
  // same.
  return std::string("RIFF\0\0\0\0WEBP", 12) + chunks;
}
// The size is little-endian and leaves out the pad byte that follows data of odd length: 5 bytes
// of data give 05 00 00 00 and a chunk of 4 + 4 + 5 + 1 = 14 bytes.
std::string riff_chunk(std::string_view type, const std::string& data) {
  std::string size;
  for (int i = 0; i < 4; ++i) size.push_back(static_cast<char>((data.size() >> (8 * i)) & 0xFF));
  return std::string(type) + size + data + (data.size() % 2 ? std::string(1, '\0') : "");
}

TEST(ImageProbeTest, ReadsHandMadeImagesOfEveryKind) {
  const std::string gif = gif_bytes(300, 16);
  std::string lossless("\x2F", 1);
  // VP8L packs each side minus one into 14 bits, width lowest: 99 | (49 << 14) = 0x000C4063,
  // appended after the 0x2F signature byte as 63 40 0C 00.
  const uint32_t bits = (100 - 1) | ((50 - 1) << 14);
  for (int i = 0; i < 4; ++i) lossless.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  const std::string vp8l = webp(riff_chunk("VP8L", lossless)) + std::string(8, '\0');
  // Three bytes of frame tag, the start code 9D 01 2A, then the sides as little-endian 16-bit
  // numbers: 20 00 is 32 and 10 00 is 16.
  const std::string vp8 =
      webp(riff_chunk("VP8 ", std::string("\0\0\0\x9D\x01\x2A\x20\x00\x10\x00", 10)));
  // VP8X stores each canvas side minus one in 24 bits: 0x1F gives 32 and 9 gives 10. The image
  // chunk after it says 100 x 50, so the expected 32 x 10 shows that the canvas size wins.
  const std::string vp8x =
      webp(riff_chunk("VP8X", std::string(4, '\0') + std::string("\x1F\x00\x00\x09\x00\x00", 6)) +
           riff_chunk("VP8L", lossless));
  struct Case {
    std::string bytes;
    ImageProbe expected;
  };
  // The cuts are chosen by offset: vp8 is 12 + 8 + 10 = 30 bytes long, so keeping 28 leaves its
  // width whole and drops its height.
  const std::vector<Case> cases = {
      {png_bytes(640, 480), {640, 480, kImagePng}},
      {png_bytes(0x7FFFFFFF, 0x7FFFFFFF), {0x7FFFFFFF, 0x7FFFFFFF, kImagePng}},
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
      {png_bytes(0x80000000, 10), {}},                 // PNG sides stop at 2^31 - 1
      {png_bytes(10, 0x80000000), {}},
      {jpeg_bytes(300, 200).substr(0, 16), {}},        // frame header cut off
      {jpeg_bytes(0, 200), {}},                        // zero width
      {std::string("\xFF\xD8\xFF\xD9", 4) + std::string(10, '\0'), {}},  // no frame
      {std::string("GIF is a format"), {}},      // signature only
      {gif.substr(0, 9), {}},                    // too short to sniff
      {vp8.substr(0, 28), {}},                   // VP8 sizes cut off
      {webp(riff_chunk("VP8Q", std::string(16, '\0'))), {}},
      {std::string("RIFF\0\0\0\0AVI LIST", 16) + std::string(16, '\0'), {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(probe_image(cases[i].bytes), cases[i].expected);
  }
}

// Headers of the right size whose content a decoder would refuse to open: each is the
// image above with one thing broken.
TEST(ImageProbeTest, RefusesCorruptButWellSizedImages) {
  const std::string png = png_bytes(4, 4);
  // IHDR's type and data fill bytes 12 to 28 and its checksum bytes 29 to 32. The checksum is
  // recomputed after the patch, or the image would be refused for that and not for the patched
  // value.
  const auto with_ihdr = [&](size_t at, char value, bool fix_crc) {
    std::string bytes = png;
    bytes[at] = value;
    if (fix_crc) bytes.replace(29, 4, test_support::be32_bytes(hash::crc32(bytes.substr(12, 17))));
    return bytes;
  };
  const std::string ihdr_only = png.substr(0, 33);  // signature and IHDR
  std::string zero_crc = png;
  zero_crc.replace(29, 4, std::string(4, '\0'));
  std::string palette = with_ihdr(25, 3, true);  // colour type 3 without a PLTE chunk
  const std::string jpeg = jpeg_bytes(8, 8);
  // SOI and a whole one-component frame header: 15 bytes, no scan.
  const std::string jpeg_15("\xFF\xD8\xFF\xC0\x00\x0B\x08\x00\x10\x00\x10\x01\x01\x11\x00", 15);
  // The component count is at offset 17 and three components take 3 bytes each, so the frame
  // header ends at 18 + 9 = 27 and the end marker follows it directly.
  const std::string jpeg_frame_only = jpeg.substr(0, 27) + std::string("\xFF\xD9", 2);
  std::string jpeg_components = jpeg;
  jpeg_components[17] = 2;  // the frame's length is for three components
  const std::string gif = gif_bytes(8, 8);
  std::string gif_code_size = gif;
  // The 13 bytes of header and screen and the 10 of the image descriptor put the LZW code size at
  // offset 23.
  gif_code_size[23] = 0;
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Sizes are kept plausible so that only the named fault can cause the refusal. The overlong WebP
  // chunk claims 0x64 = 100 bytes but holds 13, and the all-zero VP8X data is a valid 1 x 1
  // canvas.
  const Case cases[] = {
      {"PNG: IHDR only", ihdr_only},
      {"PNG: IHDR and IEND, no image data", ihdr_only + test_support::png_chunk("IEND", "")},
      {"PNG: no IEND", png.substr(0, png.size() - 12)},
      {"PNG: zero IHDR checksum", zero_crc},
      {"PNG: RGB at 4 bits", with_ihdr(24, 4, true)},
      {"PNG: colour type 5", with_ihdr(25, 5, true)},
      {"PNG: interlace 2", with_ihdr(28, 2, true)},
      {"PNG: palette image without a palette", palette},
      {"PNG: chunk longer than the file", png.substr(0, png.size() - 13) + std::string(1, '\0')},
      {"JPEG: 15 bytes, no scan", jpeg_15},
      {"JPEG: frame, then end of image", jpeg_frame_only},
      {"JPEG: frame length and component count disagree", jpeg_components},
      {"JPEG: scan header with no data after it", jpeg.substr(0, jpeg.size() - 4)},
      {"GIF: 13 bytes, header and screen only", gif.substr(0, 13)},
      {"GIF: trailer before any image", gif.substr(0, 13) + ";"},
      {"GIF: code size 0", gif_code_size},
      {"GIF: data sub-blocks not terminated", gif.substr(0, gif.size() - 2)},
      {"WebP: chunk longer than the file",
       webp(std::string("VP8L\x64\0\0\0\x2F", 9) + std::string(12, '\0'))},
      {"WebP: VP8X without image data", webp(riff_chunk("VP8X", std::string(10, '\0'))) +
                                            std::string(8, '\0')},
  };
  // The unbroken images must pass first; otherwise the refusals below would prove nothing about
  // the single change made to each.
  ASSERT_NE(probe_image(png).format, kNotAnImage);
  ASSERT_NE(probe_image(jpeg).format, kNotAnImage);
  ASSERT_NE(probe_image(gif).format, kNotAnImage);
  for (const Case& c : cases) EXPECT_EQ(probe_image(c.bytes), ImageProbe{}) << c.what;
}

// Twelve bytes is where the WebP tag ends (offset 8 plus 4). A signature alone is enough here, so
// "GIF is a format" passes although the probe refuses it above.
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
    // The header alone is no image.
    EXPECT_EQ(probe_image(std::string_view(bytes).substr(0, 40)), ImageProbe{});
  }
  // Files that are absent are passed over one by one, so with none found the test reports a skip
  // instead of a pass that checked nothing.
  if (found == 0) GTEST_SKIP() << "no packaged image files on this machine";
}

}  // namespace
}  // namespace vesk::base
