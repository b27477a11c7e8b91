#include "core/runtime/session_init.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <span>

#include "core/async/blocking_pool.h"
#include "core/runtime/context_build.h"
#include "core/session/pairing.h"
#include "core/session/plan.h"
#include "core/session/plan_recovery.h"
#include "core/session/session_file.h"
#include "core/session/state_file.h"
#include "core/session/stats.h"
#include "core/tools/artifacts.h"

namespace vesk::runtime {
namespace {

// Runs blocking file work on the pool when there is one, else here.
template <class T, class F>
Result<T> run_blocking(async::BlockingPool* pool, F&& work) {
  if (pool == nullptr) return work();
  auto result = pool->spawn(std::forward<F>(work)).recv();
  if (!result) return fail("blocking file work did not complete");
  return std::move(*result);
}

// Creates an empty file when none exists; an existing file keeps its bytes. Exclusive
// creation makes the check and the creation one step.
Status create_if_missing(base::FileOps& ops, const std::filesystem::path& path) {
  auto fd = ops.open(path.string(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0666);
  if (!fd) {
    if (fd.error().os_error() == EEXIST) return {};
    return fail(std::move(fd.error()));
  }
  return ops.close(*fd);
}

// True when the statistics file is missing, cannot be measured or is empty.
bool stats_file_needs_initial_text(base::FileOps& ops, const std::filesystem::path& path) {
  auto st = ops.stat(path.string());
  return !st || st->st_size == 0;
}

}  // namespace

std::string initial_stats_text() { return session::write_stats_json(session::Stats{}); }

Result<SessionInitResult> init_session(SessionInitOptions options) {
  base::FileOps& ops = *options.file_ops;
  async::BlockingPool* pool = options.blocking_pool.get();

  // Preparation.
  SettledSession settled{};
  settled.config = options.config;
  settled.config.session = options.session_id;
  settled.tool_settings = config::build_tool_settings(settled.config);
  std::span<const tools::CustomToolDefinition> custom_tools;
  if (options.custom_tools) custom_tools = *options.custom_tools;
  auto surface = tools::resolve_tool_surface(settled.tool_settings, options.is_sub_agent,
                                             options.vfs != nullptr, custom_tools);
  if (!surface) return fail(std::move(surface.error()));
  settled.surface = std::move(*surface);
  settled.paths = options.paths ? *options.paths
                                : session::build_session_paths(options.home, options.cwd,
                                                               options.session_id,
                                                               options.session_layout);
  const session::SessionPaths& paths = settled.paths;
  // Decided before anything is created: a directory whose event log was never made is new.
  const bool is_new = !ops.stat(paths.events_path.string());

  // Directory half. The session lock comes right after the directory exists and before
  // any file in it is created or changed, so a second opener changes nothing.
  // A link or a FIFO in place of a file of the session (left by a command of an earlier
  // run) ends the start-up here, naming it, before anything follows or waits on it.
  auto made = run_blocking<std::monostate>(pool, [&]() -> Result<std::monostate> {
    if (auto ok = session::check_session_files(paths); !ok) return fail(std::move(ok.error()));
    if (auto ok = ops.create_dirs(paths.dir.string(), session::kPrivateDirMode); !ok) {
      return fail(std::move(ok.error()));
    }
    return std::monostate{};
  });
  if (!made) return fail(std::move(made.error()));
  if (options.lock.held()) {
    settled.lock = std::move(options.lock);
  } else {
    auto lock = session::lock_session_dir(
        paths.dir, options.session_id,
        session::SessionLockWait{.cancel = options.cancel, .interrupt = options.interrupt});
    if (!lock) return fail(std::move(lock.error()));
    settled.lock = std::move(*lock);
  }

  auto files = run_blocking<std::monostate>(pool, [&]() -> Result<std::monostate> {
    // Under the lock nobody else publishes here: what a killed process left is garbage.
    (void)session::remove_stale_state_temporaries(ops, paths.dir);
    if (auto ok = ops.create_dirs(paths.artifacts_dir.string(), session::kPrivateDirMode); !ok) {
      return fail(std::move(ok.error()));
    }
    for (const auto* path : {&paths.conversation_path, &paths.events_path, &paths.summary_path}) {
      if (auto ok = create_if_missing(ops, *path); !ok) return fail(std::move(ok.error()));
    }
    return std::monostate{};
  });
  if (!files) return fail(std::move(files.error()));

  settled.conversation =
      session::ConversationStore(paths.conversation_path.string(), options.config.secrets,
                                 options.file_ops);

  auto recovery_plans = session::new_plan_journal_store(paths.plan_path, paths.plan_draft_path,
                                                        options.config.secrets);
  if (auto ok = session::replay_plan_journal(*recovery_plans, settled.conversation, ops); !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = session::repair_tool_pairing(settled.conversation); !ok) {
    return fail(std::move(ok.error()));
  }

  auto stats = run_blocking<session::Stats>(
      pool, [&] { return session::load_stats(paths.stats_path, ops); });
  if (!stats) return fail(std::move(stats.error()));
  settled.stats = std::make_shared<session::StatsStore>(std::move(*stats), paths.stats_path,
                                                        options.file_ops, pool);

  settled.artifacts = tools::new_artifact_store(paths.artifacts_dir, options.config.secrets);
  if (auto ok = tools::next_artifact_id(*settled.artifacts, ops); !ok) {
    return fail(std::move(ok.error()));
  }

  // A file holding only white space loads as zeros and is left alone.
  if (stats_file_needs_initial_text(ops, paths.stats_path)) {
    Status written = [&]() -> Status {
      if (pool == nullptr) {
        return session::publish_state_text(ops, paths.stats_path, initial_stats_text(),
                                           options.config.secrets);
      }
      auto result = session::publish_state_text_task(*pool, options.file_ops, paths.stats_path,
                                                      initial_stats_text(), options.config.secrets)
                        .recv();
      if (!result) return fail("statistics publish did not complete");
      return std::move(*result);
    }();
    if (!written) return fail(std::move(written.error()));
  }

  // Context half.
  auto context = build_session_context(options, std::move(settled));
  if (!context) return fail(std::move(context.error()));
  SessionInitResult result;
  result.paths = (*context)->paths;
  result.context = std::move(*context);
  result.is_new = is_new;
  return result;
}

}  // namespace vesk::runtime
