// Endpoint parsing and key checks of the SFTP store: "host[:port]:path"
// endpoints (IPv6 hosts in brackets), query-unescaping of user names and
// passwords, lexical path cleaning and the refusal of keys that climb out of
// the root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/status.h"

namespace velk::object {

struct SftpEndpoint {
  std::string host;  // an IPv6 address without brackets
  std::string port;  // decimal, "22" when the endpoint gives none
  std::string root;  // ends with "/" only when the endpoint's path did
};

// Splits "host:port" or "[host]:port" as Go's net.SplitHostPort does.
// Errors read "address <addr>: <why>".
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

// Parses an SFTP endpoint: cut at the last colon into address and path, the
// address split into host and port (22 by default), the path cleaned into
// the root. Errors read "unable to parse host from endpoint (<endpoint>): <"why">".
Result<SftpEndpoint> parseSftpEndpoint(const std::string& endpoint);


// Query unescaping ("+" is a blank, "%XX" a byte); nothing when the text is
// not validly escaped.
std::optional<std::string> queryUnescape(std::string_view s);

// Refuses keys that could reach outside the root: a ".." path element or a
// NUL byte.
Status checkSftpKey(const std::string& key);

// The text in double quotes with control characters, quotes and
// backslashes escaped (Go's %q).
std::string quoteText(std::string_view s);

// The text with control characters (C0, DEL and C1) removed: for prompts and
// instructions that a server sends to be shown on the user's terminal.
std::string stripControl(std::string_view s);

}  // namespace velk::object
