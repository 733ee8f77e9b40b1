// The sync engine's run: list both stores, compare, copy and delete with
// bounded parallelism, and report the result.
#pragma once

#include <string>
#include <vector>

#include "config_old/config.h"
#include "object/storage.h"
#include "utils/status.h"

namespace velk::sync {

// One whole run from `src` to `dst`. Fails when a listing cannot start
// ("list %s: %s"), when objects failed ("Failed to handle %d objects"), or
// when a listing failed part-way ("listing failed, sync incomplete"). Every
// task the run starts has ended when it returns.
Status Sync(const object::StoragePtr& src, const object::StoragePtr& dst,
            const config_old::Config& conf);

// The counters at the end of a run.
struct Summary {
  int64_t found = 0, copied = 0, copiedBytes = 0, checkedBytes = 0, deleted = 0, skipped = 0,
          failed = 0;
  bool listingFailed = false;
};
// The same run, also handing back its counters.
Status Sync(const object::StoragePtr& src, const object::StoragePtr& dst,
            const config_old::Config& conf, Summary* summary);

// The process arguments (from /proc/self/cmdline), in which the include and
// exclude rules are looked for.
std::vector<std::string> ProcessArgs();

}  // namespace velk::sync
