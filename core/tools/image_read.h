// Image reading for `Read`: when the session's model takes images, a `Read` target
// that is a raster image (PNG, JPEG, GIF or WebP) in the working tree, in the host's
// virtual file system, or already in the session's image store ("image://sha256:...")
// is read as bytes, checked against the model's image limits and handed to the tool
// runner, which stores it and attaches it to the next request. Everything else is
// left to the text reading of `Read`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/image_probe.h"
#include "core/config/image_limits.h"
#include "core/tools/runner.h"
#include "core/tools/tool.h"
#include "core/tools/vfs.h"

namespace vesk::tools {

// The image limits of a session whose model takes images: its frozen limits. Image
// reading reads `allowed_mime`, `max_image_bytes`, `max_pixels` and `max_dimension`.
using ImageReadSettings = config::OpenAiChatImageUrlLimits;

// Classifies the `path` argument of a Read call (the empty text when it has none):
// nothing when it is no image for this session (unparsable, no settings, a resource
// URL, an unresolvable path, a file that cannot be opened or does not begin with an
// image signature; at most 16 bytes are read), a stored reference, a virtual candidate
// (with a virtual file system), or a local image. The one error: "Error: invalid image
// reference: {target}" for "image://" with a malformed id. Blocking.
Result<std::optional<ImageTarget>> sniff_image_target(std::string_view target,
                                                      const ToolContext& ctx,
                                                      const std::optional<ImageReadSettings>& settings);

// Reads a local image or a stored reference and checks it. Error texts: see the .cc
// file; each is model-facing. Blocking.
Result<ImageRead> read_image_target(const ImageTarget& target, const ToolContext& ctx,
                                    const std::optional<ImageReadSettings>& settings);

// Reads a virtual candidate through the virtual file system and checks it; nothing
// when the virtual file system says the file is no image. Blocking.
Result<std::optional<ImageRead>> prepare_vfs_candidate(
    const ImageTarget& target, const ToolContext& ctx,
    const std::optional<ImageReadSettings>& settings);

// Probes `bytes` and checks the result against the limits, in this order: a usable
// header, an allowed format, the per-side limit, the pixel limit.
Result<base::ImageProbe> check_image(std::string_view bytes, const ImageReadSettings& settings);

// The runner's image reader over the functions above, for one session's settings
// (absent when its model takes no images: then no Read target is an image).
class FileImageReader final : public ImageReader {
 public:
  explicit FileImageReader(std::optional<ImageReadSettings> settings)
      : settings_(std::move(settings)) {}

  Result<std::optional<ImageTarget>> sniff_image_target(std::string_view path,
                                                        const ToolContext& ctx) override;
  Result<std::optional<ImageRead>> read_image_file(const ImageTarget& target,
                                                   const ToolContext& ctx) override;
  Result<ImageRead> read_cached_image(const ImageTarget& target, const ToolContext& ctx) override;

 private:
  std::optional<ImageReadSettings> settings_;
};

}  // namespace vesk::tools
