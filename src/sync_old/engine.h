// The classic transfer engines (pcopy, and sync/copy with classic-only
// options): their registry entry point.
#pragma once

#include <memory>
#include <string>

#include "config_old/config.h"
#include "utils/status.h"

namespace velk::sync_old {

// Opens both classic stores and runs the engine "PSync", "Copy" or "PCopy".
Status RunClassic(const std::string& engine, std::shared_ptr<config_old::Config> conf,
                  const std::string& src, const std::string& dst);

}  // namespace velk::sync_old
