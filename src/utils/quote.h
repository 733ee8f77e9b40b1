// Go-style double-quoted text for messages ("%q"). fmt's "{:?}" is not
// dependable here: with a C-string argument it throws "invalid type
// specifier" at run time, because libspdlog carries its own copy of fmt's
// formatting core, which the dynamic linker may pick.
#pragma once

#include <string>
#include <string_view>

namespace velk::utils {

// `s` in double quotes, with \" \\ \a \b \f \n \r \t \v escaped, other
// control bytes and bytes that are not valid UTF-8 as \xHH, and printable
// UTF-8 kept as it is.
std::string Quote(std::string_view s);

}  // namespace velk::utils
