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
#include <ranges>
#include <utility>

#include <fmt/format.h>

#include "core/base/fileops.h"
#include "core/base/tree_file.h"
#include "core/sandbox/sandbox_mounts.h"

namespace vesk::sandbox {
namespace {

// Names the descriptor, inherited by the sandboxed program, that holds the plan.
constexpr const char* kMountPlanFdVar = "VESK_MOUNT_PLAN_FD";

// Far above any real mount table or plan; what is larger is refused, not cut.
constexpr size_t kMaxMountTableBytes = 16u << 20;
constexpr std::string_view kPlanHeader = "vesk-mount-plan-1";

template <typename... Args>
std::unexpected<Error> not_as_asked(fmt::format_string<Args...> why, Args&&... args) {
  return failf("the sandbox's mounts are not the ones asked for: {}",
               fmt::format(why, std::forward<Args>(args)...));
}

// One mount bwrap is asked for, in order.
struct Op {
  enum class Kind { Filesystem, Bind, Data } kind;
  std::string dest;
  bool writable = false;
  std::string source;  // a bind's: a path, or "fd:N"
};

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
  for (const auto part : std::views::split(mountinfo, '\n')) {
    std::string_view line(part.begin(), part.end());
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
    for (size_t k = 0; k < line.size(); ++k) {
      const std::string_view oct = line.substr(k + 1, 3);
      if (line[k] == '\\' && oct.size() == 3 &&
          std::ranges::all_of(oct, [](char c) { return c >= '0' && c <= '7'; })) {
        point.push_back(
            static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
        k += 3;
      } else {
        point.push_back(line[k]);
      }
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
  // Each option known here, with the number of values it takes.
  static const std::map<std::string_view, size_t> kValues = {
      {"--unshare-pid", 0},     {"--unshare-ipc", 0}, {"--unshare-uts", 0}, {"--unshare-net", 0},
      {"--die-with-parent", 0}, {"--as-pid-1", 0},    {"--cap-drop", 1},    {"--chdir", 1},
      {"--remount-ro", 1},      {"--dev", 1},         {"--proc", 1},        {"--tmpfs", 1},
      {"--setenv", 2},          {"--symlink", 2},     {"--bind", 2},        {"--ro-bind", 2},
      {"--bind-fd", 2},         {"--ro-bind-fd", 2},  {"--ro-bind-data", 2}};
  // What bwrap mounts for each file system option below the directory named, besides it (a device
  // or a /proc entry it could not cover is simply not there).
  static const std::map<std::string_view, std::vector<std::string_view>> kBelow = {
      {"--dev", {"/null", "/zero", "/full", "/random", "/urandom", "/tty", "/pts", "/console"}},
      {"--proc", {"/sys", "/sysrq-trigger", "/irq", "/bus"}},
      {"--tmpfs", {}}};
  MountPlan plan;
  ++plan.allowed["/"];
  std::vector<Op> ops;  // the mounts bwrap is asked for, in order
  // Past the program's name.
  for (size_t i = argv.empty() ? 0 : 1; i < argv.size() && argv[i] != "--";) {
    const std::string& flag = argv[i];
    const auto known = kValues.find(flag);
    if (known == kValues.end() || i + known->second >= argv.size()) {
      return failf("cannot check the sandbox's mounts: bwrap option {} is not known here", flag);
    }
    const std::span<const std::string> value = argv.subspan(i + 1, known->second);
    i += known->second + 1;
    if (flag == "--remount-ro") {
      // Only the root is remounted so: another place would be a decisive mount of its own.
      if (without_trailing_slashes(value[0]) != "/") {
        return failf("cannot check the sandbox's mounts: bwrap remounts {}", value[0]);
      }
      plan.read_only_root = true;
    } else if (const auto below = kBelow.find(flag); below != kBelow.end()) {
      const std::string dest(without_trailing_slashes(value[0]));
      ++plan.allowed[dest];
      for (std::string_view name : below->second) ++plan.allowed[dest + std::string(name)];
      ops.push_back({Op::Kind::Filesystem, dest, flag == "--tmpfs", {}});
    } else if (flag.find("bind") != std::string::npos) {
      const std::string dest(without_trailing_slashes(value[1]));
      ++plan.allowed[dest];
      ops.push_back({flag == "--ro-bind-data" ? Op::Kind::Data : Op::Kind::Bind, dest,
                     flag == "--bind" || flag == "--bind-fd",
                     flag.ends_with("-fd") ? "fd:" + value[0] : value[0]});
    }
  }
  const std::vector<std::string> host_points = mount_points(host_mountinfo);
  for (const Op& op : ops) {
    const auto real = op.kind == Op::Kind::Bind ? real_source(op.source) : std::nullopt;
    for (const std::string& h : host_points) {
      if (real && is_within(h, *real) &&
          without_trailing_slashes(h) != without_trailing_slashes(*real)) {
        // What lies below the source, from its slash on.
        const std::string rest = *real == "/" ? h : h.substr(real->size());
        ++plan.allowed[op.dest == "/" ? rest : op.dest + rest];
      }
    }
  }
  auto below_writable = [&](std::string_view path) {
    return std::ranges::any_of(ops, [&](const Op& w) {
      return w.writable && w.kind == Op::Kind::Bind && is_within(path, w.dest) &&
             without_trailing_slashes(path) != w.dest;
    });
  };
  for (const auto& [path, count] : plan.allowed) plan.strict[path] = below_writable(path);
  for (auto op = ops.begin(); op != ops.end(); ++op) {
    const auto covers = [&](const Op& later) { return is_within(op->dest, later.dest); };
    if (op->kind == Op::Kind::Filesystem || std::any_of(op + 1, ops.end(), covers)) continue;
    plan.tops.push_back({op->dest, op->writable, below_writable(op->dest),
                         op->kind == Op::Kind::Bind ? source_id(op->source) : std::nullopt});
  }
  return plan;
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
      // A braced list reads its values in order.
      plan.tops.push_back({std::string(next()), flag(), flag(), std::nullopt});
      const bool has_id = flag();
      const std::pair<dev_t, ino_t> id{number(), number()};
      if (has_id) plan.tops.back().id = id;
    } else {
      bad = true;
    }
  }
  if (bad) return fail("invalid mount plan: an entry is not known, cut short or malformed");
  return plan;
}

Result<int> sealed_text(const char* name, std::string_view text, std::string_view what) {
  const auto failed = [&](int err) {
    return fail(Error::from_errno(fmt::format("cannot hand over {}", what), err));
  };
  base::UniqueFd fd(::memfd_create(name, MFD_ALLOW_SEALING));
  if (fd.get() < 0) return failed(errno);
  if (auto written = base::real_file_ops()->write_all(fd.get(), text); !written) {
    return failed(written.error().os_error());
  }
  const int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  if (::fcntl(fd.get(), F_ADD_SEALS, seals) != 0) return failed(errno);
  return fd.release();
}

Result<int> hand_mount_plan(std::span<const std::string> argv) {
  auto table = read_own_mountinfo();
  if (!table) return fail(std::move(table.error()));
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
  auto plan = plan_bwrap_mounts(argv, *table, id, real);
  auto fd = plan ? sealed_text("vesk-mount-plan", encode_mount_plan(*plan), "the mount plan")
                 : fail(std::move(plan.error()));
  if (!fd) return fail(std::move(fd.error()));
  base::UniqueFd held(*fd);
  if (::setenv(kMountPlanFdVar, std::to_string(*fd).c_str(), 1) != 0) {
    return fail(Error::from_errno(fmt::format("cannot set {}", kMountPlanFdVar), errno));
  }
  return held.release();
}

std::optional<int> descriptor_number(std::string_view text) {
  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec == std::errc() && end == text.data() + text.size() && fd > STDERR_FILENO) return fd;
  return std::nullopt;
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
  // Every mount standing at a place asked for, and no more of them (`allowed` counts down what
  // each place may still hold).
  std::map<std::string, size_t, std::less<>> allowed;
  for (const auto& [path, count] : plan.allowed) {
    const auto strict = plan.strict.find(path);
    allowed[seen_at(path, strict == plan.strict.end() || strict->second)] += count;
  }
  // A mount made on the host while the sandbox was built (an automount, a container starting) comes
  // along with the bind above it. One read-only and below no writable place writes nothing and
  // covers no bind (a decisive place it covered shows so below): let be. Any other is refused.
  const auto below_writable = [&](std::string_view point) {
    return std::ranges::any_of(plan.tops, [&](const PlannedTop& top) {
      return top.writable &&
             (is_within(point, top.path) || is_within(point, seen_at(top.path, top.strict)));
    });
  };
  for (const TableMount& m : table_mounts(mountinfo)) {
    if (size_t& left = allowed[m.point]; left > 0) {
      --left;
    } else if (!m.read_only || below_writable(m.point)) {
      return not_as_asked(
          "{} holds a mount that was not asked for, {}; a mount made on this machine while "
          "vesk started (an automount, a container starting) shows so too: then start again",
          m.point, m.read_only ? "below a writable directory" : "writable");
    }
  }
  // What is seen at each decisive place is what was bound there.
  const base::UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return fail(Error::from_errno("failed to open /", errno));
  struct statvfs root_vfs {};
  if (plan.read_only_root && ::fstatvfs(root.get(), &root_vfs) != 0) {
    return fail(Error::from_errno("failed to look at /", errno));
  }
  if (plan.read_only_root && (root_vfs.f_flag & ST_RDONLY) == 0) {
    return not_as_asked("/ is writable, though it was to be read-only");
  }
  for (const PlannedTop& top : plan.tops) {
    if (!top.path.starts_with('/') || top.path == "/") {
      return not_as_asked("{} is no place a mount was asked for", top.path);
    }
    Result<int> opened = top.strict ? base::open_path_in_tree(root.get(), top.path.substr(1))
                                    : Result<int>(::open(top.path.c_str(), O_PATH | O_CLOEXEC));
    if (opened && *opened < 0) opened = fail(Error(std::strerror(errno), errno));
    if (!opened) {
      return not_as_asked("{} cannot be looked at ({})", top.path,
                          opened.error().os_error() == ELOOP ? "a link stands on the way"
                                                             : opened.error().message());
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
      return not_as_asked("nothing is mounted at {}", top.path);
    }
    if (top.id && (makedev(stx.stx_dev_major, stx.stx_dev_minor) != top.id->first ||
                   stx.stx_ino != top.id->second)) {
      return not_as_asked("{} does not show what was bound there", top.path);
    }
    if (!top.writable && (vfs.f_flag & ST_RDONLY) == 0) {
      return not_as_asked("{} is writable, though it was to be read-only", top.path);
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
  auto plan = text ? decode_mount_plan(*text) : fail(std::move(text.error()));
  if (!plan) return fail(std::move(plan.error()));
  auto table = read_own_mountinfo();
  return table ? check_mounts(*plan, *table) : fail(std::move(table.error()));
}

}  // namespace vesk::sandbox
