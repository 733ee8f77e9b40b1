// The body of the mount command.
#pragma once

#include "utils/cli_context.h"
#include "utils/status.h"

namespace velk::mount_lib {

// Mounts the bucket address (argument 1) on the directory (argument 2) with
// the mount options of `ctx`, and serves it until it is unmounted.
Status RunFS(const utils::CliContext& ctx);

}  // namespace velk::mount_lib
