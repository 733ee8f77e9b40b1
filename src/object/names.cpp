// User and group name caches.
#include "object/names.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "utils/log.h"

namespace velk::object {

namespace {

// Translates between numeric ids and names through four maps, one for each direction of users and
// groups. A miss asks the system database, falls back to the decimal form, and stores whatever
// came out, so a failed lookup warns only once. g_mu guards all four maps and stays held during
// the system call, so a slow lookup holds up the other callers.
std::mutex g_mu;
std::map<uint32_t, std::string> g_uidNames, g_gidNames;
std::map<std::string, int64_t> g_userIds, g_groupIds;

// Called with g_mu held.
std::string userName(uint32_t uid) {
  auto it = g_uidNames.find(uid);
  if (it != g_uidNames.end()) return it->second;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  // The strings in pw point into buf, so the name is copied out before buf goes. A zero rc with a
  // null res means no such user; a nonzero rc is an error number.
  int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
  std::string name;
  if (rc == 0 && res != nullptr) {
    name = res->pw_name;
  } else {
    LOG_WARN("lookup uid {}: {}", uid, rc != 0 ? std::string(std::strerror(rc)) : "user: unknown userid " + std::to_string(uid));
    name = std::to_string(uid);
  }
  g_uidNames[uid] = name;
  return name;
}

// Needs g_mu held, like userName, and works the same way on the group database.
std::string groupName(uint32_t gid) {
  auto it = g_gidNames.find(gid);
  if (it != g_gidNames.end()) return it->second;
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* res = nullptr;
  int rc = getgrgid_r(gid, &gr, buf.data(), buf.size(), &res);
  std::string name;
  if (rc == 0 && res != nullptr) {
    name = res->gr_name;
  } else {
    LOG_WARN("lookup gid {}: {}", gid, rc != 0 ? std::string(std::strerror(rc)) : "group: unknown groupid " + std::to_string(gid));
    name = std::to_string(gid);
  }
  g_gidNames[gid] = name;
  return name;
}

bool parseId(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The whole text must be a number: "12ab" is refused although 12 was already written to out, so
  // callers reset the id on failure.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::pair<std::string, std::string> getOwnerGroup(uint32_t uid, uint32_t gid) {
  std::lock_guard<std::mutex> lock(g_mu);
  return {userName(uid), groupName(gid)};
}

int64_t lookupUser(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_userIds.find(name);
  if (it != g_userIds.end()) return it->second;
  int64_t id = -1;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  // An empty name skips the system call and leaves res null; parseId then refuses it, and -1 is
  // cached.
  int rc = name.empty() ? 0 : getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
  if (rc == 0 && res != nullptr) {
    // The database is asked first, so a user actually named "1000" wins over the number 1000.
    id = res->pw_uid;
  } else if (!parseId(name, &id)) {
    LOG_WARN("lookup user {}: {}", name, rc != 0 ? std::string(std::strerror(rc)) : "user: unknown user " + name);
    id = -1;
  }
  g_userIds[name] = id;
  return id;
}

// Follows the same order as lookupUser: cache, group database, decimal text, then -1.
int64_t lookupGroup(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_groupIds.find(name);
  if (it != g_groupIds.end()) return it->second;
  int64_t id = -1;
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* res = nullptr;
  int rc = name.empty() ? 0 : getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res);
  if (rc == 0 && res != nullptr) {
    id = res->gr_gid;
  } else if (!parseId(name, &id)) {
    LOG_WARN("lookup group {}: {}", name, rc != 0 ? std::string(std::strerror(rc)) : "group: unknown group " + name);
    id = -1;
  }
  g_groupIds[name] = id;
  return id;
}

}  // namespace velk::object
