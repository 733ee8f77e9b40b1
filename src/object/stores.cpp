// The store schemes built into the program, registered once at start-up in
// this order.
#include <mutex>

#include "object/storage.h"

namespace velk::object {

// Each store's own registration, defined beside the store.
// (declarations are added here as stores are built)
void registerFileStore();
void registerMinio();
void registerS3();
void registerSftp();

void RegisterStores() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerFileStore();
    registerMinio();
    registerS3();
    registerSftp();
  });
}

}  // namespace velk::object
