// The ordered listing of one store between a first and a last key, from the
// store's streaming listing or, when it has none, page by page.
#pragma once

#include <string>

#include "object/storage.h"
#include "sync/state.h"

namespace velk::sync {

// Lists `store` from `start` (inclusive) to `end` (inclusive; empty: no end)
// into a queue of maxResults x 10 entries, closed at the end. A nullptr entry
// is the failure marker (a page that kept failing, keys out of order, or a
// failure the store reported). The listing task runs in e.tasks and ends
// when the consumer cancels the queue.
Result<object::ListStream> ListAll(Engine& e, const object::StoragePtr& store,
                                   const std::string& start, const std::string& end);

}  // namespace velk::sync
