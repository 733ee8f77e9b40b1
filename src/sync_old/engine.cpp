// Stand-in until the classic engines land: refuse clearly, never pretend.
#include "sync_old/engine.h"

namespace velk::sync_old {

Status RunClassic(const std::string& engine, std::shared_ptr<config_old::Config>, const std::string&,
                  const std::string&) {
  return Errorf(Code::kNotSupported,
                "the classic transfer engine {} (pcopy, and sync/copy with the options listers, "
                "recorders, split, shuffle, s3-checksum, anonymous, depth, exclude-dir, include-dir, "
                "noperms, agent, suffix or recordName) is not available yet in this build",
                engine);
}

}  // namespace velk::sync_old
