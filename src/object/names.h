// Process-wide caches between numeric user/group ids and names, shared by
// the local-file store and the SFTP store. Lookups are cached for the life
// of the process, failed ones too.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace velk::object {

// Owner and group names of numeric ids; an id without a name is shown as
// its decimal text (with a warning "lookup uid %d: %s").
std::pair<std::string, std::string> getOwnerGroup(uint32_t uid, uint32_t gid);
// The id of a name; a name that is a decimal number is that id; -1 when
// unknown (with a warning "lookup user %s: %s").
int64_t lookupUser(const std::string& name);
int64_t lookupGroup(const std::string& name);

}  // namespace velk::object
