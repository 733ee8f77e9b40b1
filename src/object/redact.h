// Removal of secrets (Authorization headers, security tokens, signatures in
// query strings, passwords in URLs) from text bound for logs and errors.
#pragma once

#include <string>
#include <string_view>

namespace velk::object {

// The line with every secret replaced by "[redacted]".
std::string RedactSecrets(std::string_view line);

}  // namespace velk::object
