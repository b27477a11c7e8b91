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

namespace vesk::tools {

class SnapshotHistory;  // core/tools/snapshot.h

struct FileState {
  std::mutex mu;                               // guards every member below
  std::shared_ptr<SnapshotHistory> snapshots;  // null until the first snapshot
  std::unordered_map<std::string, std::vector<std::string>> hashline_registers;
};

}  // namespace vesk::tools
