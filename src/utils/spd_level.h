// Our levels in spdlog's terms, for the two logger families' sinks.
#pragma once

#include <spdlog/common.h>

#include "utils/log.h"

namespace velk::utils {

inline spdlog::level::level_enum ToSpdLevel(Level l) {
  switch (l) {
    case Level::Panic:
    case Level::Fatal:
      return spdlog::level::critical;
    case Level::Error:
      return spdlog::level::err;
    case Level::Warning:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

}  // namespace velk::utils
