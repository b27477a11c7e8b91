// The launcher's run, step by step, as core/sandbox/sandbox.h lays the design out: the host
// prepared and held, the repositories recorded, one line said, the backend run with the plan
// handed to the program inside, and the git check after each command and at the end.
#include "core/sandbox/sandbox.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/fileops.h"
#include "core/sandbox/held_files.h"
#include "core/sandbox/held_names.h"
#include "core/sandbox/sandbox_backend.h"
#include "core/sandbox/sandbox_check.h"
#include "core/sandbox/sandbox_exclude.h"
#include "core/sandbox/sandbox_hold.h"
#include "core/sandbox/sandbox_launch.h"
#include "core/sandbox/sandbox_mount_check.h"
#include "core/sandbox/sandbox_placeholder.h"
#include "core/sandbox/sandbox_prepare.h"
#include "core/sandbox/sandbox_signals.h"
#include "core/tools/process.h"

namespace vesk::sandbox {
namespace {

// One line on standard error, masked: it may quote a path a command chose.
void print_line(const base::SecretMask& mask, std::string_view line) {
  const std::string text = mask.mask(fmt::format("[vesk] {}\n", line));
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The git check's bounds: the defaults, the number of directories the record walks and the
// number a check walks past it lowered (never raised) by VESK_TEST_GIT_CHECK_DIRECTORIES and
// VESK_TEST_GIT_CHECK_MORE_DIRECTORIES, seams for tests.
GitAuditLimits git_audit_limits() {
  GitAuditLimits limits;
  for (const auto& [name, bound] :
       {std::pair{"VESK_TEST_GIT_CHECK_DIRECTORIES", &limits.directories},
        std::pair{"VESK_TEST_GIT_CHECK_MORE_DIRECTORIES", &limits.more_directories}}) {
    const char* v = std::getenv(name);
    const std::string_view text(v ? v : "");
    size_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n > 0) {
      *bound = std::min(*bound, n);
    }
  }
  return limits;
}

// VESK_TEST_PAUSE_BEFORE_RECORD (a seam for tests that swap a held directory's name for
// a link meanwhile): after the hold, a line saying so, then a wait until the file it
// names exists (never opened), two minutes at most, or a terminating signal is pending.
// Set by anyone else it only delays the start: the record takes its roots from the
// directories held.
std::function<void()> pause_before_record(const base::SecretMask& mask) {
  const char* named = std::getenv("VESK_TEST_PAUSE_BEFORE_RECORD");
  if (named == nullptr || *named == '\0') return {};
  return [&mask, file = std::string(named)] {
    print_line(mask, fmt::format("sandbox: held; the record waits for {}", file));
    const auto signalled = [] {
      sigset_t pending;
      if (::sigpending(&pending) != 0) return false;
      return std::ranges::any_of(tools::kTerminatingSignals,
                                 [&](int sig) { return ::sigismember(&pending, sig) == 1; });
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    struct stat st {};
    while (::lstat(file.c_str(), &st) != 0 && !signalled() &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
}

// The line saying that the limits the settings set (those not left at their defaults)
// are not in force: bwrap sets no memory, process or time limit, nsjail alone does.
std::optional<std::string> unenforced_limits(const config::SandboxConfig& config) {
  const config::SandboxConfig defaults = config::default_sandbox_config();
  std::vector<std::string> set;
  for (const auto& [name, value, fallback] :
       {std::tuple{"max_memory_mb", config.max_memory_mb, defaults.max_memory_mb},
        std::tuple{"max_pids", uint64_t{config.max_pids}, uint64_t{defaults.max_pids}},
        std::tuple{"timeout_secs", config.timeout_secs, defaults.timeout_secs}}) {
    if (value != fallback) set.push_back(fmt::format("{} = {}", name, value));
  }
  if (set.empty()) return std::nullopt;
  std::string out = "sandbox: bwrap sets no memory, process or time limit, so ";
  for (size_t i = 0; i < set.size(); ++i) {
    out += (i == 0 ? "" : i + 1 == set.size() ? " and " : ", ") + set[i];
  }
  return out + (set.size() == 1 ? " is" : " are") +
         " not in force in this run (they apply to nsjail alone)";
}

// What the wall holds, as the sandboxed program is told it: every bind the launcher adds
// below the writable directories (those that are the sandbox's own, placeholders and
// exclude copies, marked), the settings files, and the repository the working directory
// lies in when its git directory is read-only.
Walled walled_paths(const SandboxHost& host, const ExistingGit& existing,
                    const std::vector<SandboxMount>& mounts) {
  Walled out;
  out.repositories = existing.repositories;
  out.git_unseen = host.git_unseen;
  for (const SandboxMount& m : host.git_mounts) {
    const std::string path = normal_text(m.path);
    (m.writable ? out.in_place : out.read_only).push_back(path);
    const bool placeholder = std::ranges::any_of(
        host.placeholders, [&](const Placeholder& p) { return normal_text(p.path()) == path; });
    if (!m.writable && (m.data_fd >= 0 || placeholder)) out.own.push_back(path);
  }
  for (const std::string& file : host.settings_files) out.settings.push_back(normal_text(file));
  std::vector<std::string> enclosing = enclosing_read_only_git(mounts, host.cwd);
  if (!enclosing.empty()) {
    ++out.repositories;
    out.enclosing = enclosing_top(host.cwd);
  }
  if (const SandboxMount* cwd = covering_mount(mounts, host.cwd); !cwd || !cwd->writable) {
    out.read_only_cwd = normal_text(host.cwd);
  }
  std::ranges::move(enclosing, std::back_inserter(out.read_only));
  return out;
}

// Runs the backend `program` as run_backend does, with the git check
// (core/sandbox/git_audit.h): recorded before it starts, and compared when each command
// ends (the sandboxed program asks) and once the run has ended, however it ended.
Result<int> run_checked(const std::string& program, bool nsjail,
                        const config::SandboxConfig& config, SandboxHost& host,
                        std::span<const std::string> args, LauncherSignals& signals,
                        const base::SecretMask& mask) {
  auto recorded = hold_and_record(config, host, pause_before_record(mask));
  if (!recorded) return fail(std::move(recorded.error()));
  GitAudit& audit = *recorded;
  // The full lists of what the walk leaves go to the data home, which no command writes.
  if (!host.placeholder_registry.empty()) {
    audit.list_names_in(std::filesystem::path(host.placeholder_registry).parent_path().string());
  }
  auto channel = CheckChannel::open(host.inherited_fds);
  if (!channel) return fail(std::move(channel.error()));
  Walled walled = walled_paths(host, audit.existing(), directory_mounts(config, host));
  // The user reads once what the model reads in every request (LauncherCheck::standing_facts).
  for (const std::string& line : walled_start_lines(walled)) print_line(mask, "sandbox: " + line);
  print_line(mask, fmt::format("sandbox: {}", kPrivateTmpLine));
  // The record in a sealed anonymous file, left open across exec for the backend and the
  // program it starts.
  auto walled_fd = sealed_text("vesk-walled", encode_walled(walled), "the walled paths");
  if (!walled_fd) return fail(std::move(walled_fd.error()));
  const base::UniqueFd walled_closed(*walled_fd);
  host.inherited_fds.push_back(*walled_fd);
  if (::setenv(kWalledFdVar, std::to_string(*walled_fd).c_str(), 1) != 0) {
    return fail(Error::from_errno(fmt::format("cannot set {}", kWalledFdVar), errno));
  }
  const std::vector<std::string> argv =
      nsjail ? nsjail_arguments(config, host, args) : bwrap_arguments(config, host, args);
  // With bwrap the sandboxed program compares its mounts with the plan before it runs anything.
  const Status colons = nsjail ? refuse_nsjail_colons(argv) : Status();
  auto plan_fd = nsjail ? Result<int>(-1) : hand_mount_plan(argv);
  if (!colons || !plan_fd) return fail(colons ? plan_fd.error() : colons.error());
  const base::UniqueFd plan_closed(*plan_fd);
  if (auto w = nsjail ? std::nullopt : unenforced_limits(config)) print_line(mask, *w);
  // The lines go back, masked as printed, to the calls the check answers. An exception
  // on the way (run_check) fails that check alone.
  GitCheckWhen when = GitCheckWhen::AfterCall;
  const CheckLines check = [&] {
    std::vector<std::string> lines = audit.set_aside_changes(when);
    for (std::string& line : lines) {
      print_line(mask, line);
      line = mask.mask(line);
    }
    return lines;
  };
  auto status = run_backend(program, argv, std::exchange(host.placeholders, {}), signals,
                            LauncherService{&mask, &*channel, check});
  // The check at the end has no bound: every repository the run made is judged.
  when = GitCheckWhen::AtEnd;
  if (const std::optional<CheckFailure> failed = run_check([&] { (void)check(); })) {
    (void)run_check([&] {
      // The reason may quote a path of the tree, which is anybody's to name.
      print_line(mask, fmt::format("sandbox: the git check after the run failed: {}; look at "
                                   "what the run left before you run git there",
                                   shown(failed->text())));
    });
  }
  if (auto made = audit.made_repositories_line()) print_line(mask, *made);
  return status;
}

// run_in_sandbox but for the clean-up of a start that failed (which also closes the
// descriptors the binds are made through, once the backend has ended). Each backend program
// is found, checked against the host prepared for it, and then probed (a program commands or
// another user could replace never runs); `missing` says why one cannot be used.
Result<int> choose_and_run(const config::SandboxConfig& config, SandboxHost& host,
                           std::span<const std::string> args, LauncherSignals& signals,
                           const base::SecretMask& mask) {
  std::string nsjail_missing;
  for (const std::string_view name : {"nsjail", "bwrap"}) {
    if (config.backend != name && config.backend != "auto") continue;
    auto found = find_backend(name, host.backend_dirs);
    std::string missing = found ? "" : found.error().message();
    if (found) {
      Status ready = prepare_sandbox_host(config, host);
      if (ready) ready = check_backend(*found, sandbox_mounts(config, host));
      if (!ready) return fail(std::move(ready.error()));
      host.backend = *found;
      // Removed by run_backend from here on, whatever it returns.
      if (probe_backend(*found, name, signals.ordinary_mask())) {
        return run_checked(*found, name == "nsjail", config, host, args, signals, mask);
      }
      missing = fmt::format("{} binary cannot be started: {}", name, *found);
    }
    if (config.backend == "nsjail") return fail(Error(missing));
    // With "auto" a missing nsjail is the common case (Debian packages none) and worth
    // a word only when bwrap is missing too.
    if (name == "bwrap" && config.backend == "auto") {
      print_line(mask, "nsjail not available: " + nsjail_missing);
    }
    if (name == "bwrap") return failf("bwrap: {}", missing);
    nsjail_missing = std::move(missing);
  }
  return fail("no Linux sandbox backend available (tried nsjail, bwrap)");
}

}  // namespace

Result<GitAudit> hold_and_record(const config::SandboxConfig& config, SandboxHost& host,
                                 const std::function<void()>& between) {
  if (auto held = hold_mount_sources(config, host); !held) return fail(std::move(held.error()));
  // What killed runs left goes before the record would take it for the user's own.
  std::vector<HeldRoot> roots;
  for (const SandboxMount& m : directory_mounts(config, host)) {
    if (const int fd = m.writable ? held_directory(host, m.path) : -1; fd >= 0) {
      roots.push_back({fd, m.path});
    }
  }
  (void)sweep_left_placeholders(host.placeholder_registry, roots);
  if (between) between();
  // What the launcher binds read-only is held under every name, as git's files are.
  auto files = launcher_held_files(config, host);
  if (!files) return fail(std::move(files.error()));
  // A record that throws refuses the run: it would go on unchecked.
  std::optional<GitAudit> recorded;
  if (const std::optional<CheckFailure> failed = run_check([&] {
        recorded.emplace(GitAudit::record(sandbox_mounts(config, host), host.store_dirs, host.held,
                                          git_audit_limits(), GitUserFiles::from_process(),
                                          *files));
      })) {
    return failf("the git check cannot record the git files of the run: {}", failed->text());
  }
  const size_t placeholders = host.placeholders.size();
  auto held_names = hold_names(sandbox_mounts(config, host), recorded->existing(), host);
  if (!held_names) return fail(std::move(held_names.error()));
  if (auto ok = refuse_keys_shown_elsewhere(host, *held_names); !ok) {
    return fail(std::move(ok.error()));
  }
  // The check passes over every name held read-only or absent, by identity.
  recorded->pass_over(*held_names);
  if (host.placeholders.size() != placeholders) {
    // The names held absent are placeholders too: the exclude copies are made again.
    std::vector<SandboxMount> mounts = directory_mounts(config, host);
    mounts.insert(mounts.end(), host.git_mounts.begin(), host.git_mounts.end());
    if (auto hidden = hide_placeholders_from_git(mounts, host); !hidden) {
      return fail(std::move(hidden.error()));
    }
  }
  return std::move(*recorded);
}

void mark_sandboxed() {
  if (::setenv(kSandboxedVar, "1", 1) != 0) {
    std::fprintf(stderr, "[vesk] Fatal: cannot set %s: %s\n", kSandboxedVar, std::strerror(errno));
    std::exit(1);
  }
}

Result<int> run_in_sandbox(const config::SandboxConfig& config, SandboxHost host,
                           std::span<const std::string> args, const base::SecretMask& mask) {
  // From before the first file is made on the host until the last is removed.
  auto signals = LauncherSignals::block();
  if (!signals) return fail(std::move(signals.error()));
  // The pipe the signals are passed on through, which also tells whether this one lives.
  if (auto handed = signals->hand_on(host.inherited_fds); !handed) {
    return fail(std::move(handed.error()));
  }
  auto status = choose_and_run(config, host, args, *signals, mask);
  // A start refused after the host was prepared leaves nothing of it behind either.
  host.placeholders.clear();
  close_bind_descriptors(host);
  return status;
}

}  // namespace vesk::sandbox
