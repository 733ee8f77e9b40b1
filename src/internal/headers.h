// The process-wide table of custom HTTP request headers (option --header),
// added by the S3 clients to object writes, copies and multipart create and
// complete requests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "utils/status.h"

namespace velk::internal {

// Header name (exactly as given, case kept) to its values in order.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// Splits each text at its first ":", trims both parts, skips texts without
// ":" or with an empty name, and appends the value to the name's list.
// Names that are not HTTP tokens and values holding CR, LF or NUL are
// refused, so that no header can smuggle another one into a request.
Result<HeaderMap> parseCustomHeaders(const std::vector<std::string>& texts);

// The table as published by run (empty until then, and when no header was
// given). Safe to read from any thread after publication.
const HeaderMap& CustomHeaders();
void SetCustomHeaders(HeaderMap headers);

// "map[Name:[***] ...]": names shown, values masked, for log lines.
std::string MaskedHeaders(const HeaderMap& headers);

}  // namespace velk::internal
