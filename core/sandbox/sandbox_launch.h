// The launcher's parent half: it starts the backend as a child, passes the signals on
// while the run lasts, and ends its use of the placeholders once it is over.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/redact.h"
#include "core/sandbox/sandbox_check.h"
#include "core/sandbox/sandbox_placeholder.h"
#include "core/sandbox/sandbox_signals.h"

namespace vesk::sandbox {

// What the launcher does for the run while it waits for it.
struct LauncherService {
  // What every line the backend writes to standard error passes (null: nothing).
  const base::SecretMask* mask = nullptr;
  // The channel the sandboxed program asks on after each command, answered once
  // `check` has run (null: none). The checks run on a thread of their own.
  CheckChannel* checks = nullptr;
  CheckLines check;
};

// Starts `program` with `argv` as a child that dies with this process, with the mask
// `signals` found, its standard error reaching this one's line by line, without control
// sequences, masked by `service.mask`. Waits for it as a subreaper, passing the
// terminating signals on (pass_signal_on) and answering `service.checks`, then kills
// and reaps what of the sandbox is left (end_children_left) and releases the
// placeholders. Returns its exit status, or 128 + the signal that ended it
// (the one it was killed for, when it was); fails with "exec({program}) failed: {system
// error}", or "cannot wait for the sandbox: {system error}" when its status is lost.
Result<int> run_backend(const std::string& program, std::span<const std::string> argv,
                        std::vector<Placeholder> placeholders, LauncherSignals& signals,
                        const LauncherService& service = {});

}  // namespace vesk::sandbox
