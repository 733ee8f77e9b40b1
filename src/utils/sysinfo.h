// Kernel and device facts that decide whether local copies may be done by
// the kernel (same-device mode of the local-file store).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace velk::utils {

// Major and minor number of a kernel release text ("5.15.0-91" -> 5, 15;
// "4.4-abc" -> 4, 0); 0, 0 when the text has fewer than two "."-separated
// pieces or its first piece is not a decimal number.
std::pair<int, int> ParseKernelVersion(const std::string& release);
// The running kernel's version (0, 0 when it cannot be read).
std::pair<int, int> GetKernelVersion();
// The device number of the file at `path` (links followed), -1 when it
// cannot be read.
int64_t GetDev(const std::string& path);

}  // namespace velk::utils
