// The content type sent with uploads, guessed from a key's extension with
// the host's table of types (/etc/mime.types).
#pragma once

#include <string>
#include <string_view>

namespace velk::utils {

// The extension of a key's last path element: from its last "." to the end,
// the point included (".gz" for a.tar.gz, ".bashrc" for .bashrc); empty when
// that element has no point.
std::string_view KeyExtension(std::string_view key);

// The type for the key's extension from the host table (an exact match
// first, then the extension in lower case); "application/octet-stream" when
// there is none. The table is read once, on first use.
std::string GuessMimeType(std::string_view key);

// Parses a table in the mime.types format ("type ext1 ext2 ...", "#"
// comments) and makes it the table used by GuessMimeType (for tests).
void LoadMimeTypes(const std::string& path);

}  // namespace velk::utils
