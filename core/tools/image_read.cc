/*
 * Turns a Read target into checked image bytes in two steps. Classification looks at the text of
 * the target and, for a local file, at its first bytes; reading then loads the image from disk,
 * the image store or the virtual file system and tests it against the session's limits. The file
 * may change between the two steps, so reading opens it anew and checks what it gets.
 * FileImageReader passes one session's settings to both steps and sends virtual targets down their
 * own path.
 */
#include "core/tools/image_read.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <utility>

#include "core/base/fileops.h"
#include "core/base/saturate.h"
#include "core/session/image_cache.h"
#include "core/tools/path_target.h"

namespace vesk::tools {

namespace {

constexpr std::string_view kImageScheme = "image://";
constexpr size_t kSniffBytes = 16;
constexpr size_t kFirstReadBuffer = 64 * 1024;

base::FileOps& file_ops(const ToolContext& ctx) {
  return ctx.file_ops ? *ctx.file_ops : *base::real_file_ops();
}

std::unexpected<Error> not_enabled() {
  return fail(std::string("image reading is not enabled in this session"));
}

std::unexpected<Error> selector_refused(std::string_view path) {
  return failf("Error: image files do not support line selectors or raw mode: {}", path);
}

// `limit` is the configured limit, not the cap of one byte more that the local read uses.
std::unexpected<Error> too_large(uint64_t limit) {
  return failf("Error: image file exceeds the {} byte limit; downscale the image and retry", limit);
}

std::unexpected<Error> invalid_image() {
  return fail(std::string("Error: invalid image: header or dimensions could not be parsed"));
}

// The first bytes of a regular file (one read), or nothing when it cannot be opened or
// read or is no regular file. Opened non-blocking, so that a named pipe cannot hold the
// call, and never as the controlling terminal; a pipe, terminal or device is never read
// here (Read answers for it).
std::optional<std::string> first_bytes(base::FileOps& ops, const std::string& path) {
  Result<int> fd = ops.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (!fd) return std::nullopt;
  base::ScopedFd owned(ops, *fd);
  // Asking the descriptor, not the path, ties the file type to the very file read below.
  Result<struct stat> st = ops.fstat(owned.get());
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  std::string buf(kSniffBytes, '\0');
  Result<size_t> n = ops.read(owned.get(), std::span<char>(buf.data(), buf.size()));
  if (!n) return std::nullopt;
  // Drops the zero padding after a short read. An empty file gives an empty string, not nullopt.
  buf.resize(*n);
  return buf;
}

// At most `cap` bytes of the file, read into a buffer that starts small and grows. The
// file is opened non-blocking and never as the controlling terminal, and the descriptor
// read is checked to be a regular file first: a named pipe or device put in the image's
// place after it was sniffed is refused, never waited on.
Result<std::string> read_capped(base::FileOps& ops, const std::string& path, uint64_t cap) {
  Result<int> fd = ops.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (!fd) return fail(std::move(fd.error()));
  base::ScopedFd owned(ops, *fd);
  Result<struct stat> st = ops.fstat(owned.get());
  if (!st) return fail(std::move(st.error()));
  if (!S_ISREG(st->st_mode)) return failf("{} is not a regular file", path);
  std::string out;
  // A cap below 64 KiB shrinks the buffer too: a cap of 2049 allocates 2049 bytes.
  std::string buf(static_cast<size_t>(std::min<uint64_t>(cap, kFirstReadBuffer)), '\0');
  // With full reads, 300000 bytes under a cap of 300001 arrive as 65536, 65536, 131072 and 37856
  // bytes, and then a read of 0 ends the loop. A short read does not end it, only end of file or
  // the cap does.
  while (out.size() < cap) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(cap - out.size(), buf.size()));
    Result<size_t> n = ops.read(owned.get(), std::span<char>(buf.data(), want));
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    out.append(buf.data(), *n);
    // Grow the buffer with the data once the first one has filled up.
    if (*n == buf.size() && buf.size() < out.size()) buf.resize(out.size());
  }
  return out;
}

ImageRead image_read(std::string bytes, const base::ImageProbe& probe,
                     std::string display_path, std::optional<std::string> object_id) {
  ImageRead read;
  read.size = bytes.size();
  read.bytes = std::move(bytes);
  read.object_id = std::move(object_id);
  // The cast relies on both enumerations giving a format the same number, so they must be changed
  // together.
  read.mime = static_cast<config::ImageMime>(probe.format);
  read.width = probe.width;
  read.height = probe.height;
  read.source = std::move(display_path);
  return read;
}

// The checks after the header: allowed format, per-side limit, pixel limit.
Result<base::ImageProbe> check_limits(const base::ImageProbe& probe,
                                      const ImageReadSettings& settings) {
  const auto mime = static_cast<config::ImageMime>(probe.format);
  if (std::find(settings.allowed_mime.begin(), settings.allowed_mime.end(), mime) ==
      settings.allowed_mime.end()) {
    return failf("Error: unsupported image mime {} for the current model",
                 base::image_format_mime(probe.format));
  }
  // A side equal to the limit passes.
  if (probe.width > settings.max_dimension || probe.height > settings.max_dimension) {
    return failf(
        "Error: image side {}x{} exceeds the {}px per-side limit; downscale the image and retry",
        probe.width, probe.height, settings.max_dimension);
  }
  // Widened before multiplying, because two 32-bit sides can overflow 32 bits: 70000 x 70000 is
  // 4900000000.
  if (uint64_t{probe.width} * uint64_t{probe.height} > settings.max_pixels) {
    return failf("Error: image exceeds the {}px decoded-size limit; downscale the image and retry",
                 settings.max_pixels);
  }
  return probe;
}

}  // namespace

// Used for local and stored images. The virtual path runs the two halves itself, since it compares
// the declared type between them.
Result<base::ImageProbe> check_image(std::string_view bytes, const ImageReadSettings& settings) {
  const base::ImageProbe probe = base::probe_image(bytes);
  if (probe.format == base::kNotAnImage) return invalid_image();
  return check_limits(probe, settings);
}

Result<std::optional<ImageTarget>> sniff_image_target(
    std::string_view target, const ToolContext& ctx,
    const std::optional<ImageReadSettings>& settings) {
  Result<PathTarget> parsed = parse_path_selector(target);
  if (!parsed) return std::nullopt;  // Read reports the parse error
  // Must come before the scheme test, so that a malformed reference is no error in a session
  // without images.
  if (!settings) return std::nullopt;

  if (target.size() >= kImageScheme.size() && target.starts_with(kImageScheme)) {
    // Cut from the raw target, not from the parsed path, because the id holds a colon of its own,
    // as selectors do.
    const std::string_view id = target.substr(kImageScheme.size());
    if (!session::is_valid_image_object_id(id)) {
      return failf("Error: invalid image reference: {}", target);
    }
    return ImageTarget{.stored_id = std::string(id)};
  }

  // Resource URLs must leave before the virtual file system branch, which would claim them as
  // candidates.
  if (ctx.resources && is_registered_resource_url(*ctx.resources, target)) return std::nullopt;
  if (split_resource_url(target)) return std::nullopt;

  const bool selector_or_raw = parsed->selector.has_value() || parsed->raw;
  // Nothing is read here: each target that gets this far is a candidate, and prepare_vfs_candidate
  // finds out whether it is an image.
  if (ctx.vfs) {
    return ImageTarget{.file = parsed->path,
                       .display_path = parsed->path,
                       .selector_or_raw = selector_or_raw,
                       .in_vfs = true};
  }

  Result<std::filesystem::path> resolved = resolve_tool_path(ctx.cwd, parsed->path);
  if (!resolved) return std::nullopt;
  const std::optional<std::string> head = first_bytes(file_ops(ctx), resolved->string());
  // The signature decides, not the file name. A match is no proof of a usable image; check_image
  // may still refuse it.
  if (!head || !base::sniff_image_magic(*head)) return std::nullopt;
  return ImageTarget{.file = *resolved,
                     .display_path = relative_display_path(ctx.cwd, *resolved),
                     .selector_or_raw = selector_or_raw};
}

Result<ImageRead> read_image_target(const ImageTarget& target, const ToolContext& ctx,
                                    const std::optional<ImageReadSettings>& settings) {
  if (!settings) return not_enabled();
  // A virtual path must not be opened on the host's disk, where it could name another file.
  if (target.in_vfs) {
    return fail(std::string("vfs candidate must go through prepare_vfs_candidate"));
  }
  std::string bytes;
  if (target.stored_id) {
    // A missing store and a missing object give the same answer.
    if (!ctx.images) return failf("Error: image://{} not found in image cache", *target.stored_id);
    Result<std::optional<std::string>> opened =
        session::open_image_object(*ctx.images, *target.stored_id, settings->max_image_bytes);
    if (!opened) return fail(std::move(opened.error()));
    if (!*opened) return failf("Error: image://{} not found in image cache", *target.stored_id);
    bytes = std::move(**opened);
  } else {
    if (target.file.empty()) return fail(std::string("not an image read"));
    if (target.selector_or_raw) return selector_refused(target.display_path);
    // One byte past the limit tells a file that fits from one that is too big: with a limit of
    // 2048 the cap is 2049, and only a larger file yields 2049 bytes. Saturating keeps the largest
    // limit from wrapping to a cap of 0, which would read nothing.
    const uint64_t cap = base::sat_add<uint64_t>(settings->max_image_bytes, 1);
    Result<std::string> read = read_capped(file_ops(ctx), target.file.string(), cap);
    if (!read) return fail(std::move(read.error()));
    if (read->size() > settings->max_image_bytes) return too_large(settings->max_image_bytes);
    bytes = std::move(*read);
  }

  Result<base::ImageProbe> probe = check_image(bytes, *settings);
  if (!probe) return fail(std::move(probe.error()));
  if (target.stored_id) return image_read(std::move(bytes), *probe, "", *target.stored_id);
  return image_read(std::move(bytes), *probe, target.display_path, std::nullopt);
}

Result<std::optional<ImageRead>> prepare_vfs_candidate(
    const ImageTarget& target, const ToolContext& ctx,
    const std::optional<ImageReadSettings>& settings) {
  if (!settings) return not_enabled();
  if (!ctx.vfs) return fail(std::string("vfs candidate without a virtual filesystem"));
  const std::string path = target.file.string();
  Result<std::optional<VirtualImage>> image =
      ctx.vfs->read_virtual_image(path, settings->max_image_bytes);
  if (!image) return failf("image read failed for {}: {}", path, image.error().full());
  if (!*image) return std::nullopt;  // not an image: read as text
  // Refused only now that the file is known to be an image; a text file with a selector has
  // already gone back to Read.
  if (target.selector_or_raw) return selector_refused(path);
  VirtualImage& file = **image;
  // Checked again here, since an implementation may ignore the limit it was passed.
  if (file.bytes.size() > settings->max_image_bytes) return too_large(settings->max_image_bytes);

  const base::ImageProbe probe = base::probe_image(file.bytes);
  if (probe.format == base::kNotAnImage) return invalid_image();
  const std::string_view probed_mime = base::image_format_mime(probe.format);
  // An exact text comparison, made before the limits, so a wrong declaration is reported first.
  if (file.mime != probed_mime) {
    return failf("Error: virtual filesystem declared {} but the bytes are {}", file.mime,
                 probed_mime);
  }
  Result<base::ImageProbe> checked = check_limits(probe, *settings);
  if (!checked) return fail(std::move(checked.error()));
  return image_read(std::move(file.bytes), *checked, path, std::nullopt);
}

Result<std::optional<ImageTarget>> FileImageReader::sniff_image_target(std::string_view path,
                                                                       const ToolContext& ctx) {
  // The qualifier is needed: inside the class the plain name finds this method, not the free
  // function.
  return tools::sniff_image_target(path, ctx, settings_);
}

Result<std::optional<ImageRead>> FileImageReader::read_image_file(const ImageTarget& target,
                                                                  const ToolContext& ctx) {
  // Only this branch can succeed without an image; the local and stored branch below gives an
  // image or an error.
  if (target.in_vfs) return prepare_vfs_candidate(target, ctx, settings_);
  Result<ImageRead> read = read_image_target(target, ctx, settings_);
  if (!read) return fail(std::move(read.error()));
  return std::optional<ImageRead>(std::move(*read));
}

Result<ImageRead> FileImageReader::read_cached_image(const ImageTarget& target,
                                                     const ToolContext& ctx) {
  // A virtual target is not dispatched here and gets the guard error of read_image_target.
  return read_image_target(target, ctx, settings_);
}

}  // namespace vesk::tools
