// Address redaction for log lines and messages.
#include "utils/redact.h"

namespace velk::utils {

std::string RedactAddress(const std::string& address) {
  auto scheme = address.find("://");
  if (scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = address.find_first_of("/?#", start);
    std::string authority = address.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto at = authority.rfind('@');
    if (at == std::string::npos) return address;
    return address.substr(0, start) + authority.substr(at + 1) +
           (end == std::string::npos ? "" : address.substr(end));
  }
  if (address.find(':') == std::string::npos) return address;
  // SFTP location: [user[:password]@]host:path. The user part ends at the
  // last "@" before the host; the password starts at its first ":".
  auto at = address.rfind('@');
  if (at == std::string::npos) return address;
  std::string user = address.substr(0, at);
  auto colon = user.find(':');
  if (colon == std::string::npos) return address;
  return user.substr(0, colon) + address.substr(at);
}

}  // namespace velk::utils
