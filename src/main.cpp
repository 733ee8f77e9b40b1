// velk-cli: synchronize data between two storage systems.
#include <string>
#include <vector>

#include "app/run.h"
#include "object/storage.h"
#include "utils/pool.h"
#include "utils_old/log.h"

int main(int argc, char** argv) {
  velk::utils_old::Log();  // the front end's logger, with this process id
  velk::object::RegisterStores();
  velk::utils::StartPoolReclaimer();
  std::vector<std::string> args(argv, argv + argc);
  return velk::app::Main(args);
}
