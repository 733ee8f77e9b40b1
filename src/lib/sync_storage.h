// Opening a transfer address as a store of the sync engine.
#pragma once

#include <string>

#include "config_old/config.h"
#include "lib/address.h"
#include "object/storage.h"
#include "utils/status.h"

namespace velk::lib {

// Opens the store an address names, wrapped in its key prefix when it has
// one. May switch conf.Links or conf.Perms off with a warning.
Result<object::StoragePtr> createSyncStorage(const std::string& addr, config_old::Config& conf);
// The same for an address already resolved.
Result<object::StoragePtr> openStorage(const StoreSpec& spec, config_old::Config& conf);

}  // namespace velk::lib
