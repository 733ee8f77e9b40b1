// Opening stores through the registry, with the prefix wrapper.
#include "lib/sync_storage.h"

#include "object/prefix.h"
#include "utils/log.h"

namespace velk::lib {

// Opens a store through the registry and settles what depends on the kind of store before the
// prefix wrapper goes on. An address still in text form is resolved first and then takes the same
// path.
Result<object::StoragePtr> openStorage(const StoreSpec& spec, config_old::Config& conf) {
  auto store =
      object::CreateStorage(spec.scheme, spec.endpoint, spec.user, spec.password, spec.token);
  if (!store.ok()) {
    return Wrapf(store.status(), "create {} {}: {}", spec.scheme, spec.endpoint, store.status());
  }
  object::StoragePtr s = store.value();
  // The cast looks at the store itself, before any wrapping. conf belongs to the caller, so Perms
  // switched off for one store stays off for the other.
  if (conf.Perms && dynamic_cast<object::FileSystem*>(s.get()) == nullptr) {
    LOG_WARN("{} is not a file system, can not preserve permissions", s->String());
    conf.Perms = false;
  }
  if (spec.wrap) return object::newWithPrefix(s, spec.prefix);
  return s;
}

Result<object::StoragePtr> createSyncStorage(const std::string& addr, config_old::Config& conf) {
  auto spec = ResolveAddress(addr, conf);
  if (!spec.ok()) return spec.status();
  return openStorage(spec.value(), conf);
}

}  // namespace velk::lib
