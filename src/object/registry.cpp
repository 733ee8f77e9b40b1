// The registry of store schemes.
#include <map>
#include <mutex>

#include "object/storage.h"
#include "utils/log.h"

namespace velk::object {

namespace {
// Keeps one process-wide map from scheme name to the function that builds its store: Register
// fills it, and CreateStorage looks a scheme up and calls what it finds. The map is created on
// first use and never deleted, so it outlives static objects destroyed at exit.
std::map<std::string, Creator>& registry() {
  static auto* r = new std::map<std::string, Creator>();
  return *r;
}
}  // namespace

std::string* MutableKey(Object* o) {
  if (auto* f = dynamic_cast<file*>(o)) return &f->key;
  if (auto* p = dynamic_cast<obj*>(o)) return &p->key;
  return nullptr;
}

// A second registration under the same scheme replaces the first.
void Register(const std::string& scheme, Creator creator) { registry()[scheme] = std::move(creator); }

Result<StoragePtr> CreateStorage(const std::string& scheme, const std::string& endpoint,
                                 const std::string& accessKey, const std::string& secretKey,
                                 const std::string& token) {
  auto it = registry().find(scheme);
  if (it == registry().end()) return Errorf(Code::kInvalid, "invalid storage: {}", scheme);
  LOG_DEBUG("Creating {} storage at endpoint {}", scheme, endpoint);
  return it->second(endpoint, accessKey, secretKey, token);
}

}  // namespace velk::object
