// The sync engine's entry: opens both stores named by the transfer addresses
// and runs the engine between them.
#pragma once

#include <memory>
#include <string>

#include "config_old/config.h"
#include "utils/status.h"

namespace velk::lib {

// mode 0 is sync, 1 is copy.
Status DoSync(std::shared_ptr<config_old::Config> conf, const std::string& src,
              const std::string& dst, int mode);

}  // namespace velk::lib
