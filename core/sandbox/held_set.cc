#include "core/sandbox/held_set.h"

#include <utility>

namespace vesk::sandbox {

void HeldSet::add(HeldName name) {
  if (!paths_.insert(name.path).second) return;
  if (name.kind != HoldKind::Still) skipped_.insert(name.id);
  names_.push_back(std::move(name));
}

}  // namespace vesk::sandbox
