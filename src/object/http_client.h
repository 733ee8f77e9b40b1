// The shared HTTP client of the store clients.
#pragma once

#include "config_old/config.h"

namespace velk::object {

// Builds the process's shared HTTP client from the run configuration
// (connect and reply time-outs, certificate checks). Called once by run,
// before any store is created.
void InitClient(const config_old::Config& conf);

}  // namespace velk::object
