// The producing side of a run: both listings, the filters, and the merge
// that turns every difference between source and destination into a task.
#pragma once

#include <memory>

#include "object/storage.h"
#include "sync/state.h"

namespace velk::sync {

// What the merge decides for a key present on both sides.
enum class Decision { Copy, Skip, Compare, DeleteSource, CopyPerms };
// The first rule of the decision table that applies to source S and
// destination D with the same key.
Decision decide(const object::Object& S, const object::Object& D, const config_old::Config& conf);

// Starts both listings (filtered when include or exclude patterns were
// given) and the producer task, all in e.tasks; returns at once. Fails with
// "list %s: %s" when a listing cannot start: the task queue is then left
// open and nothing was started that is still running.
Status startProducer(Engine& e, const std::shared_ptr<TaskQueue>& tasks,
                     const object::StoragePtr& src, const object::StoragePtr& dst);

// The merge of two ordered streams (the producer task's body); closes
// `tasks` and cancels both inputs when it ends.
void produce(Engine& e, TaskQueue& tasks, object::ListStream srcQ, object::ListStream dstQ);

}  // namespace velk::sync
