// Stand-in until the sync engine lands.
#include "lib/dosync.h"

namespace velk::lib {

Status DoSync(std::shared_ptr<config_old::Config>, const std::string&, const std::string&, int) {
  return Status(Code::kNotSupported, "the sync engine is not available yet in this build");
}

}  // namespace velk::lib
