// Lexical path helpers with the usual slash-path rules; they never touch the
// file system.
#pragma once

#include <string>
#include <string_view>

namespace velk::utils::path {

// Repeated separators and "." elements removed, ".." resolved against the
// elements before it (and dropped at the root), a trailing "/" dropped; ""
// gives ".".
std::string Clean(std::string_view path);
// Clean(a + "/" + b), or the cleaned non-empty one when the other is empty.
std::string Join(const std::string& a, const std::string& b);
// Everything before the last element (cleaned), "." when there is none.
std::string Dir(const std::string& path);
// The last element ("/" for the root, "." for "").
std::string Base(const std::string& path);

}  // namespace velk::utils::path
