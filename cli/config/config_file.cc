#include "cli/config/config_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "cli/config/toml_screen.h"
#include "cli/config/toml_sections.h"
#include "core/base/fileops.h"
#include "core/base/text.h"
#include "core/base/tree_file.h"

namespace vesk::cli {
namespace {

// A top-level key read by a section's reader.
template <class Record, class Reader>
SectionField section(std::string_view key, std::optional<Record>& out, Reader reader) {
  return subsection(key, out, [reader](const toml::node& n) { return reader(TomlValue{n}); });
}

// A settings file is never larger than this; anything bigger is refused unread.
constexpr size_t kMaxConfigFileBytes = size_t{4} << 20;

// The whole file, or an error with the system's text. The file may come from a
// cloned repository, so it is opened without blocking (a FIFO must not hang the
// start-up), must be a regular file (not /dev/zero or a terminal), and is read up to
// a cap (a file that grows while we read cannot exhaust memory either).
Result<std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(Error(std::strerror(errno), errno));
  base::UniqueFd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error(std::strerror(errno), errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error(std::strerror(EISDIR), EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxConfigFileBytes) {
    return failf("file is larger than {} bytes", kMaxConfigFileBytes);
  }
  std::string data;
  std::array<char, 65536> buf;
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(std::strerror(errno), errno));
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<size_t>(n));
    if (data.size() > kMaxConfigFileBytes) {
      return failf("file is larger than {} bytes", kMaxConfigFileBytes);
    }
  }
  return data;
}

// The file at `path` read as base::read_tree_text reads a file below `tree`: a link is
// followed only while it stays inside. Errors as read_whole_file's, with the refusals
// of the tree reader.
Result<std::string> read_file_in_tree(const std::filesystem::path& tree, const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return std::unexpected(Error(std::strerror(EISDIR), EISDIR));
  }
  const std::filesystem::path dir = tree.empty() ? std::filesystem::path(".") : tree;
  const std::string relative = std::filesystem::path(path).filename().native();
  auto read = base::read_tree_text(dir, relative, kMaxConfigFileBytes);
  if (!read) return fail(std::move(read.error()));
  if (read->cut) return failf("file is larger than {} bytes", kMaxConfigFileBytes);
  return std::move(read->text);
}

}  // namespace

Result<ConfigFile> read_config_toml(std::string_view text) {
  if (auto screened = screen_toml_text(text); !screened) return fail(std::move(screened.error()));
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(std::string(e.description()) + toml_position(e.source()));
  }
  ConfigFile out;
  const std::array fields = {
      section("provider", out.provider, read_provider_section),
      section("generation", out.generation, read_generation_section),
      section("context", out.context, read_context_section),
      section("tools", out.tools, read_tools_section),
      section("signal", out.signal, read_signal_section),
      section("sandbox", out.sandbox, read_sandbox_section),
      section("sandbox_python", out.sandbox_python, read_sandbox_python_section),
  };
  if (auto st = read_section(doc, "ConfigFile", fields); !st) {
    return fail(std::move(st.error()));
  }
  return out;
}

Error config_parse_error(std::string_view path, const Error& error) {
  return Error(ErrorKind::InvalidInput,
               fmt::format("failed to parse config file {}: {}", path, error.message()));
}

Error config_text_parse_error(const Error& error) {
  return Error(ErrorKind::InvalidInput,
               fmt::format("failed to parse the --config text: {}", error.message()));
}

Result<std::optional<ConfigFile>> load_config_file(const std::string& path, Warnings& warnings,
                                                   const std::optional<std::filesystem::path>& tree) {
  auto data = tree ? read_file_in_tree(*tree, path) : read_whole_file(path);
  if (!data) {
    if (data.error().is_not_found()) return std::optional<ConfigFile>();
    warnings.push_back(
        fmt::format("failed to read config file {}: {}", path, data.error().message()));
    return fail(std::move(data.error()));
  }
  if (!text::is_valid_utf8(*data)) {
    Error err("stream did not contain valid UTF-8");
    warnings.push_back(fmt::format("failed to read config file {}: {}", path, err.message()));
    return std::unexpected(std::move(err));
  }
  auto parsed = read_config_toml(*data);
  if (!parsed) return std::unexpected(config_parse_error(path, parsed.error()));
  parsed->path = path;
  return std::optional<ConfigFile>(std::move(*parsed));
}

std::string user_config_path(std::string_view home_dir) {
  return (std::filesystem::path(home_dir) / ".veskrc").string();
}

std::string project_config_path(std::string_view working_dir) {
  if (working_dir.empty()) return ".veskrc";
  return (std::filesystem::path(working_dir) / ".veskrc").string();
}

}  // namespace vesk::cli
