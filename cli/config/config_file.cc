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
#include <optional>
#include <string>
#include <string_view>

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

// The dotted key of the value that starts at `at` in `node` (keys only: an array's
// element is named by the array's key), or nullopt.
std::optional<std::string> key_of_value_at(const toml::node& node, const toml::source_position& at,
                                           const std::string& key) {
  if (const auto* table = node.as_table()) {
    for (const auto& [k, v] : *table) {
      const std::string inner = key.empty() ? std::string(k.str()) : key + "." + std::string(k.str());
      if (auto found = key_of_value_at(v, at, inner)) return found;
    }
    return std::nullopt;
  }
  if (const auto* array = node.as_array()) {
    for (const auto& v : *array) {
      if (auto found = key_of_value_at(v, at, key)) return found;
    }
    return std::nullopt;
  }
  const auto& begin = node.source().begin;
  if (begin.line == at.line && begin.column == at.column) return key;
  return std::nullopt;
}

// The key a number the parser cannot hold ("... is not representable in 64 bits") was
// given for. The parser refuses such a literal before any key is read into a document,
// naming only the position just past it: the literal is found back from there, the text
// is parsed again with 0 in its place, and the value then standing at the literal's
// start names the key. Nullopt where any step does not fit (the text is left as it is).
std::optional<std::string> key_of_unrepresentable_number(std::string_view text,
                                                         const toml::source_position& after) {
  // The byte just past the literal: lines from 1, columns in characters from 1.
  size_t at = 0;
  for (toml::source_index line = 1; line < after.line; ++line) {
    at = text.find('\n', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  for (toml::source_index column = 1; column < after.column; ++column) {
    if (at >= text.size() || text[at] == '\n') return std::nullopt;
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  const auto in_literal = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '_' || c == '+' || c == '-' || c == '.';
  };
  size_t start = at;
  while (start > 0 && in_literal(text[start - 1])) --start;
  if (start == at) return std::nullopt;
  // The literal's column: characters from the start of its line.
  const size_t line_start = start == 0 ? 0 : text.rfind('\n', start - 1) + 1;
  toml::source_position begin{after.line, 1};
  for (size_t i = line_start; i < start; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++begin.column;
  }
  std::string with_zero;
  with_zero.reserve(text.size());
  with_zero.append(text.substr(0, start)).append("0").append(text.substr(at));
  try {
    const toml::table doc = toml::parse(with_zero);
    return key_of_value_at(doc, begin, "");
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace

Result<ConfigFile> read_config_toml(std::string_view text) {
  if (auto screened = screen_toml_text(text); !screened) return fail(std::move(screened.error()));
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::string message(e.description());
    if (message.ends_with("is not representable in 64 bits")) {
      if (auto key = key_of_unrepresentable_number(text, e.source().begin)) {
        message += fmt::format(" for key `{}`", *key);
      }
    }
    return fail(message + toml_position(e.source()));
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
