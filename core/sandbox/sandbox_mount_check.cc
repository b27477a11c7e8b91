#include "core/sandbox/sandbox_mount_check.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/base/fileops.h"
#include "core/base/tree_file.h"
#include "core/sandbox/sandbox_mounts.h"

namespace vesk::sandbox {
namespace {

// Far above any real mount table or plan; what is larger is refused, not cut.
constexpr size_t kMaxMountTableBytes = 16u << 20;
constexpr std::string_view kPlanHeader = "vesk-mount-plan-1";

// What bwrap mounts for "--dev" and "--proc" below the directory named (a device or a /proc entry
// it could not cover is simply not there).
constexpr std::string_view kDevMounts[] = {"", "/null", "/zero", "/full", "/random", "/urandom",
                                           "/tty", "/pts", "/console"};
constexpr std::string_view kProcMounts[] = {"", "/sys", "/sysrq-trigger", "/irq", "/bus"};

std::unexpected<Error> not_as_asked(std::string_view why) {
  return failf("the sandbox's mounts are not the ones asked for: {}", why);
}

// One mount bwrap is asked for, in order.
struct Op {
  enum class Kind { Filesystem, Bind, Data } kind;
  std::string dest;
  bool writable = false;
  std::string source;  // a path, or "fd:N"; empty for Filesystem and Data
};

// The mount operations of a bwrap argument vector, or the option it does not know.
Result<std::vector<Op>> bwrap_ops(std::span<const std::string> argv,
                                  std::map<std::string, size_t, std::less<>>& allowed,
                                  bool& read_only_root) {
  static constexpr std::string_view kNoValue[] = {"--unshare-pid", "--unshare-ipc",
                                                  "--unshare-uts", "--unshare-net",
                                                  "--die-with-parent", "--as-pid-1"};
  static constexpr std::string_view kOneValue[] = {"--cap-drop", "--chdir"};
  static constexpr std::string_view kTwoValues[] = {"--setenv", "--symlink"};
  auto among = [](std::span<const std::string_view> names, std::string_view s) {
    return std::find(names.begin(), names.end(), s) != names.end();
  };
  std::vector<Op> ops;
  size_t i = argv.empty() ? 0 : 1;  // past the program's name
  auto value = [&](size_t k) -> const std::string* {
    return i + k < argv.size() ? &argv[i + k] : nullptr;
  };
  for (; i < argv.size() && argv[i] != "--";) {
    const std::string& flag = argv[i];
    if (among(kNoValue, flag)) {
      i += 1;
    } else if (among(kOneValue, flag) && value(1)) {
      i += 2;
    } else if (among(kTwoValues, flag) && value(2)) {
      i += 3;
    } else if (flag == "--remount-ro" && value(1)) {
      // Only the root is remounted so: another place would be a decisive mount of its own.
      if (without_trailing_slashes(*value(1)) != "/") {
        return failf("cannot check the sandbox's mounts: bwrap remounts {}", *value(1));
      }
      read_only_root = true;
      i += 2;
    } else if ((flag == "--dev" || flag == "--proc" || flag == "--tmpfs") && value(1)) {
      const std::string dest(without_trailing_slashes(*value(1)));
      static constexpr std::string_view kItself[] = {""};
      using Names = std::span<const std::string_view>;
      const Names below = flag == "--dev"    ? Names(kDevMounts)
                          : flag == "--proc" ? Names(kProcMounts)
                                             : Names(kItself);
      for (std::string_view b : below) ++allowed[dest + std::string(b)];
      ops.push_back({Op::Kind::Filesystem, dest, flag == "--tmpfs", {}});
      i += 2;
    } else if ((flag == "--bind" || flag == "--ro-bind" || flag == "--bind-fd" ||
                flag == "--ro-bind-fd" || flag == "--ro-bind-data") &&
               value(2)) {
      Op op;
      op.kind = flag == "--ro-bind-data" ? Op::Kind::Data : Op::Kind::Bind;
      op.dest = std::string(without_trailing_slashes(*value(2)));
      op.writable = flag == "--bind" || flag == "--bind-fd";
      if (op.kind == Op::Kind::Bind) {
        op.source = flag.ends_with("-fd") ? "fd:" + *value(1) : *value(1);
      }
      ++allowed[op.dest];
      ops.push_back(std::move(op));
      i += 3;
    } else {
      return failf("cannot check the sandbox's mounts: bwrap option {} is not known here", flag);
    }
  }
  return ops;
}

// Each of `tokens`, ended by a NUL.
template <typename... Tokens>
void put(std::string& out, const Tokens&... tokens) {
  ((out.append(std::string_view(tokens)), out.push_back('\0')), ...);
}

std::string_view bit(bool b) { return b ? "1" : "0"; }

// What `fd` holds, at most kMaxMountTableBytes: read at offsets from its start, or (a /proc file,
// read in order) from where it stands.
Result<std::string> read_bounded(int fd, std::string_view what, bool at_offsets) {
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = at_offsets ? ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))
                                 : ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(fmt::format("failed to read {}", what), errno));
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxMountTableBytes) {
      return failf("{} is larger than {} bytes", what, kMaxMountTableBytes);
    }
  }
}

// The path inside the sandbox that a planned place not below a writable mount is seen at: bwrap
// followed the user's links on the way when it mounted there.
std::string seen_at(const std::string& path, bool strict) {
  if (strict) return path;
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) return path;
  return real;
}

// A mount table line: where the mount stands, and whether it is read-only by its own options.
struct TableMount {
  std::string point;
  bool read_only = false;
};

std::vector<TableMount> table_mounts(std::string_view mountinfo) {
  std::vector<TableMount> out;
  while (!mountinfo.empty()) {
    const size_t eol = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, eol);
    mountinfo = eol == std::string_view::npos ? std::string_view() : mountinfo.substr(eol + 1);
    // "id parent major:minor root mount-point options ...": the fifth field.
    for (int skip = 0; skip < 4 && !line.empty(); ++skip) {
      const size_t sp = line.find(' ');
      line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    }
    if (line.empty()) continue;
    const size_t end = line.find(' ');
    const std::string_view options =
        end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
    const bool read_only = options.substr(0, options.find_first_of(", ")) == "ro";
    line = line.substr(0, end);
    std::string point;
    point.reserve(line.size());
    for (size_t k = 0; k < line.size(); ++k) {
      if (line[k] == '\\' && k + 3 < line.size()) {
        const std::string_view oct = line.substr(k + 1, 3);
        if (std::all_of(oct.begin(), oct.end(),
                                           [](char c) { return c >= '0' && c <= '7'; })) {
          point.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 +
                                            (oct[2] - '0')));
          k += 3;
          continue;
        }
      }
      point.push_back(line[k]);
    }
    out.push_back({std::move(point), read_only});
  }
  return out;
}

}  // namespace

std::vector<std::string> mount_points(std::string_view mountinfo) {
  std::vector<std::string> out;
  for (TableMount& m : table_mounts(mountinfo)) out.push_back(std::move(m.point));
  return out;
}

Result<MountPlan> plan_bwrap_mounts(
    std::span<const std::string> argv, std::string_view host_mountinfo,
    const std::function<std::optional<std::pair<dev_t, ino_t>>(const std::string&)>& source_id,
    const std::function<std::optional<std::string>(const std::string&)>& real_source) {
  MountPlan plan;
  ++plan.allowed["/"];
  auto ops = bwrap_ops(argv, plan.allowed, plan.read_only_root);
  if (!ops) return fail(std::move(ops.error()));
  const std::vector<std::string> host_points = mount_points(host_mountinfo);
  for (const Op& op : *ops) {
    if (op.kind != Op::Kind::Bind) continue;
    const std::optional<std::string> real = real_source(op.source);
    if (!real) continue;
    for (const std::string& h : host_points) {
      if (!is_within(h, *real) || without_trailing_slashes(h) == without_trailing_slashes(*real)) {
        continue;
      }
      // What lies below the source, from its slash on.
      const std::string rest = *real == "/" ? h : h.substr(real->size());
      ++plan.allowed[op.dest == "/" ? rest : op.dest + rest];
    }
  }
  auto below_writable = [&](std::string_view path) {
    return std::any_of(ops->begin(), ops->end(), [&](const Op& w) {
      return w.writable && w.kind == Op::Kind::Bind && is_within(path, w.dest) &&
             without_trailing_slashes(path) != w.dest;
    });
  };
  for (const auto& [path, count] : plan.allowed) plan.strict[path] = below_writable(path);
  for (size_t i = 0; i < ops->size(); ++i) {
    const Op& op = (*ops)[i];
    if (op.kind == Op::Kind::Filesystem) continue;
    const bool covered = std::any_of(ops->begin() + static_cast<std::ptrdiff_t>(i) + 1, ops->end(),
                                     [&](const Op& later) { return is_within(op.dest, later.dest); });
    if (covered) continue;
    PlannedTop top{op.dest, op.writable, below_writable(op.dest), std::nullopt};
    if (op.kind == Op::Kind::Bind) top.id = source_id(op.source);
    plan.tops.push_back(std::move(top));
  }
  return plan;
}

Result<MountPlan> plan_bwrap_mounts_here(std::span<const std::string> argv,
                                         std::string_view host_mountinfo) {
  // "fd:N": the descriptor's own file, and where the kernel says it lies.
  const auto descriptor = [](const std::string& source) -> std::optional<int> {
    if (!source.starts_with("fd:")) return std::nullopt;
    return descriptor_number(std::string_view(source).substr(3)).value_or(-1);
  };
  auto id = [&](const std::string& source) -> std::optional<std::pair<dev_t, ino_t>> {
    struct stat st {};
    const std::optional<int> fd = descriptor(source);
    if ((fd ? ::fstat(*fd, &st) : ::stat(source.c_str(), &st)) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
  };
  auto real = [&](const std::string& source) -> std::optional<std::string> {
    char buf[PATH_MAX];
    if (const std::optional<int> fd = descriptor(source)) {
      const std::string link = fmt::format("/proc/self/fd/{}", *fd);
      const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
      if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return std::nullopt;
      return std::string(buf, static_cast<size_t>(n));
    }
    if (::realpath(source.c_str(), buf) == nullptr) return std::nullopt;
    return std::string(buf);
  };
  return plan_bwrap_mounts(argv, host_mountinfo, id, real);
}

std::string encode_mount_plan(const MountPlan& plan) {
  std::string out;
  put(out, kPlanHeader);
  for (const auto& [path, count] : plan.allowed) {
    const auto strict = plan.strict.find(path);
    put(out, "allow", path, std::to_string(count),
        bit(strict != plan.strict.end() && strict->second));
  }
  if (plan.read_only_root) put(out, "rootro");
  for (const PlannedTop& top : plan.tops) {
    put(out, "top", top.path, bit(top.writable), bit(top.strict), bit(top.id.has_value()),
        std::to_string(top.id ? top.id->first : 0), std::to_string(top.id ? top.id->second : 0));
  }
  return out;
}

Result<MountPlan> decode_mount_plan(std::string_view text) {
  // Every token ends with a NUL.
  if (!text.empty() && !text.ends_with('\0')) return fail("invalid mount plan: it is cut short");
  bool bad = false;  // a token missing, or not what its place holds
  const auto next = [&] {
    const std::string_view t = text.substr(0, text.find('\0'));
    if (text.empty()) bad = true;
    text.remove_prefix(std::min(text.size(), t.size() + 1));
    return t;
  };
  if (text.empty() || next() != kPlanHeader) return fail("invalid mount plan: no header");
  MountPlan plan;
  const auto number = [&] {
    const std::string_view t = next();
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    bad |= ec != std::errc() || end != t.data() + t.size();
    return n;
  };
  const auto flag = [&] {
    const std::string_view t = next();
    bad |= t != "0" && t != "1";
    return t == "1";
  };
  while (!text.empty() && !bad) {
    const std::string_view kind = next();
    if (kind == "allow") {
      const std::string path(next());
      plan.allowed[path] = static_cast<size_t>(number());
      plan.strict[path] = flag();
    } else if (kind == "rootro") {
      plan.read_only_root = true;
    } else if (kind == "top") {
      PlannedTop top;
      top.path = next();
      top.writable = flag();
      top.strict = flag();
      const bool has_id = flag();
      const auto dev = static_cast<dev_t>(number());
      const auto ino = static_cast<ino_t>(number());
      if (has_id) top.id = std::pair{dev, ino};
      plan.tops.push_back(std::move(top));
    } else {
      bad = true;
    }
  }
  if (bad) return fail("invalid mount plan: an entry is not known, cut short or malformed");
  return plan;
}

Result<int> sealed_text(const char* name, std::string_view text, std::string_view what) {
  const auto failed = [&] {
    return fail(Error::from_errno(fmt::format("cannot hand over {}", what), errno));
  };
  base::UniqueFd fd(::memfd_create(name, MFD_ALLOW_SEALING));
  if (fd.get() < 0) return failed();
  for (size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed();
    written += static_cast<size_t>(n);
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0) {
    return failed();
  }
  return fd.release();
}

Result<int> mount_plan_descriptor(const MountPlan& plan) {
  return sealed_text("vesk-mount-plan", encode_mount_plan(plan), "the mount plan");
}

std::optional<int> descriptor_number(std::string_view text) {
  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc() || end != text.data() + text.size() || fd <= STDERR_FILENO) {
    return std::nullopt;
  }
  return fd;
}

Result<std::string> read_handed_over(int fd, std::string_view what) {
  return read_bounded(fd, what, true);
}

Result<std::string> read_own_mountinfo() {
  base::UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return fail(Error::from_errno("failed to read the mount table", errno));
  return read_bounded(fd.get(), "the mount table", false);
}

Status check_mounts(const MountPlan& plan, std::string_view mountinfo) {
  // Every mount standing at a place asked for, and no more of them.
  std::map<std::string, size_t, std::less<>> allowed;
  for (const auto& [path, count] : plan.allowed) {
    const auto strict = plan.strict.find(path);
    allowed[seen_at(path, strict == plan.strict.end() || strict->second)] += count;
  }
  // A mount made on the host while the sandbox was built (an automount, a container starting) comes
  // along with the bind above it. One read-only and below no writable place writes nothing and
  // covers no bind (a decisive place it covered shows so below): let be. Any other is refused.
  const auto below_writable = [&](std::string_view point) {
    return std::any_of(plan.tops.begin(), plan.tops.end(), [&](const PlannedTop& top) {
      return top.writable &&
             (is_within(point, top.path) || is_within(point, seen_at(top.path, top.strict)));
    });
  };
  std::map<std::string, size_t, std::less<>> seen;
  for (const TableMount& m : table_mounts(mountinfo)) {
    const size_t n = ++seen[m.point];
    const auto it = allowed.find(m.point);
    if (it == allowed.end() || n > it->second) {
      if (m.read_only && !below_writable(m.point)) continue;
      return not_as_asked(fmt::format(
          "{} holds a mount that was not asked for, {}; a mount made on this machine while "
          "vesk started (an automount, a container starting) shows so too: then start again",
          m.point, m.read_only ? "below a writable directory" : "writable"));
    }
  }
  // What is seen at each decisive place is what was bound there.
  const base::UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return fail(Error::from_errno("failed to open /", errno));
  if (plan.read_only_root) {
    struct statvfs vfs {};
    if (::fstatvfs(root.get(), &vfs) != 0) return fail(Error::from_errno("failed to look at /", errno));
    if ((vfs.f_flag & ST_RDONLY) == 0) {
      return not_as_asked("/ is writable, though it was to be read-only");
    }
  }
  for (const PlannedTop& top : plan.tops) {
    if (!top.path.starts_with('/') || top.path == "/") {
      return not_as_asked(fmt::format("{} is no place a mount was asked for", top.path));
    }
    Result<int> opened = top.strict ? base::open_path_in_tree(root.get(), top.path.substr(1))
                                     : Result<int>(::open(top.path.c_str(), O_PATH | O_CLOEXEC));
    if (opened && *opened < 0) opened = fail(Error(std::strerror(errno), errno));
    if (!opened) {
      return not_as_asked(fmt::format("{} cannot be looked at ({})", top.path,
                                      opened.error().os_error() == ELOOP
                                          ? std::string("a link stands on the way")
                                          : opened.error().message()));
    }
    const base::UniqueFd fd(*opened);
    struct statx stx {};
    struct statvfs vfs {};
    if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_INO, &stx) != 0 ||
        ::fstatvfs(fd.get(), &vfs) != 0) {
      return fail(Error::from_errno(fmt::format("failed to look at {}", top.path), errno));
    }
    if ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
        (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0) {
      return not_as_asked(fmt::format("nothing is mounted at {}", top.path));
    }
    if (top.id && (makedev(stx.stx_dev_major, stx.stx_dev_minor) != top.id->first ||
                   stx.stx_ino != top.id->second)) {
      return not_as_asked(fmt::format("{} does not show what was bound there", top.path));
    }
    if (!top.writable && (vfs.f_flag & ST_RDONLY) == 0) {
      return not_as_asked(fmt::format("{} is writable, though it was to be read-only", top.path));
    }
  }
  return {};
}

Status check_mounts_from_environment() {
  const char* named = std::getenv(kMountPlanFdVar);
  if (!named) return {};
  const std::string number_text(named);
  ::unsetenv(kMountPlanFdVar);
  const std::optional<int> fd = descriptor_number(number_text);
  if (!fd) return failf("invalid {}: {}", kMountPlanFdVar, number_text);
  const base::UniqueFd held(*fd);
  auto text = read_handed_over(held.get(), "the mount plan");
  if (!text) return fail(std::move(text.error()));
  auto plan = decode_mount_plan(*text);
  if (!plan) return fail(std::move(plan.error()));
  auto table = read_own_mountinfo();
  if (!table) return fail(std::move(table.error()));
  return check_mounts(*plan, *table);
}

}  // namespace vesk::sandbox
