// What the file tools know about the session's files: the snapshot history (every
// content shown or written, with the lines of each the model has seen, and the rollback
// baselines) and the Hashline register store. In memory only; one mutex around the
// whole, held briefly by each file tool call and for a whole Hashline edit.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/tools/snapshot.h"

namespace vesk::tools {

struct FileState {
  std::mutex mu;  // guards every member below
  // Never null: made with the state, so readers need not test for it.
  const std::shared_ptr<SnapshotHistory> snapshots = std::make_shared<SnapshotHistory>();
  std::unordered_map<std::string, std::vector<std::string>> hashline_registers;
};

}  // namespace vesk::tools
