// Stand-in until the mounted filesystem lands: refuse clearly, never pretend.
#include "mount_lib/runfs.h"

#include "utils/log.h"
#include "utils_old/log.h"

namespace velk::mount_lib {

Status RunFS(const utils::CliContext& ctx) {
  const auto& args = ctx.Args();
  // The bucket address may carry keys: it is not shown.
  OLOG_ERROR("mount on {}: mounting buckets is not available yet in this build", utils::EscapeControl(args.at(1)));
  return Status(Code::kNotSupported, "mount: not available yet in this build");
}

}  // namespace velk::mount_lib
