// Showing transfer addresses without their credentials.
#pragma once

#include <string>

namespace velk::utils {

// A store URL loses its user information ("s3://AK:SK@b.host/p" becomes
// "s3://b.host/p"); an SFTP location loses its password ("u:pw@h:/p" becomes
// "u@h:/p"); anything else is returned unchanged.
std::string RedactAddress(const std::string& address);

}  // namespace velk::utils
