// Parsers for option values: integers with base prefixes, switches and
// durations, each refusing what it cannot read exactly (no silent clamping).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "utils/status.h"

namespace velk::utils {

// A signed 64-bit integer; "0x1ED", "0o755", "0755" (octal), "0b101" and
// underscores between digits after a base prefix are accepted. Out-of-range
// values are an error.
Result<int64_t> ParseInt(const std::string& s);
// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
Result<bool> ParseBool(const std::string& s);
// A duration such as "48h", "1m30s", "300ms", "1.5h", "-2s" or "0".
Result<std::chrono::nanoseconds> ParseDuration(const std::string& s);
// A duration the way log lines show it: "0s", "999ns", "1.5ms", "2.5s",
// "1m0s", "2h3m4.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace velk::utils
