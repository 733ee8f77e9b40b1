// Dispatch of the commands: sync and copy to the sync engine unless a
// classic-only option is set, pcopy and the rest to the classic engines,
// mount to the mounted filesystem.
#pragma once

#include <string>
#include <vector>

#include "app/cli.h"
#include "config_old/config.h"
#include "utils/status.h"

namespace velk::app {

// Whether the sync engine runs for this configuration and mode: every
// classic-only value is at its default (values are compared, not whether an
// option was given).
bool UseSyncEngine(const config_old::Config& c, int mode);

// The transfer commands' body (mode 0 sync, 1 copy, 2 pcopy).
Status Run(const Context& ctx, int mode);

// A command's action: exactly two positional arguments, then its body.
Status RunCommand(const Context& ctx);

// The whole program: parse, act, report. Returns the exit status (fatal
// errors end the process from inside).
int Main(const std::vector<std::string>& argv);

}  // namespace velk::app
