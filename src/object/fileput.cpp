// Put of the local-file store: a temporary file renamed over the key.
#include <sys/stat.h>

#include "object/filestore.h"
#include "object/fsutil.h"
#include "object/fswalk.h"
#include "utils/path.h"

namespace velk::object {

Status filestore::Put(const std::string& key, Reader& in) {
  auto p = path(key);
  if (!p.ok()) return p.status();
  // A directory key creates the directory and leaves the body unread, as with key "a/" or the
  // empty key under root "/data/".
  if ((!key.empty() && key.back() == '/') || (key.empty() && !root_.empty() && root_.back() == '/')) {
    return fsutil::MkdirAll(*p, 0755);
  }
  const std::string dir = utils::path::Dir(*p);
  const std::string base = utils::path::Base(*p);
  auto tmp = fsutil::TempFile::Create(dir, base);
  // The parent directory is created only after a first attempt finds it missing, which spares the
  // usual Put the extra calls.
  if (!tmp.ok() && IsNotExist(tmp.status())) {
    VELK_RETURN_IF_ERROR(fsutil::MkdirAll(dir, 0755));
    tmp = fsutil::TempFile::Create(dir, base);
  }
  if (!tmp.ok()) return tmp.status();
  // A failed copy returns before Commit, so the key keeps its earlier file.
  VELK_RETURN_IF_ERROR(fsutil::CopyBody(in, tmp->fd(), SameDeviceMode()));
  return tmp->Commit(*p);
}

}  // namespace velk::object
