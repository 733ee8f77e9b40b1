// Sorted, cycle-safe walk of local directory trees.
#include "object/fswalk.h"
#include "utils/path.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace velk::object::fs {

namespace {

// One directory entry, as sorted.
struct mEntry {
  std::string name;     // the entry's own name
  std::string sortName; // name, with "/" for a directory or a link to one
  bool isDir = false;
  bool isSymlink = false;           // anything but a directory or a regular file
  std::optional<struct stat> fi;    // information with links followed, for special entries
};

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Appends the entries of `path` to `out` and sorts them by sortName. As '.' < '/' < '0' in bytes,
// a file a.txt comes before the directory a, and a0 after it.
Status readDirSorted(const std::string& path, std::vector<mEntry>* out) {
  std::unique_ptr<DIR, DirCloser> d(opendir(path.c_str()));
  if (!d) return Status::FromErrno(errno, "open " + path);
  const int dfd = dirfd(d.get());
  for (;;) {
    // readdir returns null both at the end and on failure; only a changed errno tells them apart.
    errno = 0;
    struct dirent* de = readdir(d.get());
    if (de == nullptr) {
      if (errno != 0) return Status::FromErrno(errno, "readdirent " + path);
      break;
    }
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = de->d_type;
    // Some filesystems do not fill in d_type, so the type is asked for without following links.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      } else {
        type = DT_REG;  // vanished or unreadable: the walk reports it
      }
    }
    mEntry e;
    e.name = name;
    if (type == DT_DIR) {
      e.isDir = true;
      e.sortName = name + "/";
    } else if (type == DT_REG) {
      e.sortName = name;
    } else {
      e.isSymlink = true;
      struct stat st {};
      // Flags 0 follow the link. When that fails, as for a dangling link, fi stays empty and walk
      // uses lstat to get the link's own information.
      if (fstatat(dfd, de->d_name, &st, 0) == 0) {
        e.fi = st;
        e.isDir = S_ISDIR(st.st_mode);
      }
      e.sortName = e.isDir ? name + "/" : name;
    }
    out->push_back(std::move(e));
  }
  std::sort(out->begin(), out->end(),
            [](const mEntry& a, const mEntry& b) { return a.sortName < b.sortName; });
  return Status();
}

// Device and inode identify the directory whatever path led to it; the path serves the error text.
struct Ancestor {
  dev_t dev;
  ino_t ino;
  std::string path;
};

const Status& aborted() {
  static const Status s(Code::kAborted, "listing cancelled");
  return s;
}

// Visits the entry itself before its children. `ancestors` holds the directories from the start
// down to the parent of this entry, and is the same again on return.
Status walk(const std::string& path, const struct stat& st, bool isSymlink, const Visitor& visit,
            std::vector<Ancestor>& ancestors) {
  Answer a = visit(path, &st, isSymlink, Status());
  if (a == Answer::Stop) return aborted();
  if (!S_ISDIR(st.st_mode) || a == Answer::SkipDir) return Status();

  // Only the current path is searched, so two sibling links to one directory are both descended
  // into. With r/a/loop pointing to r, the visitor gets loop twice: first as a normal entry, then
  // with the cycle error.
  for (const auto& anc : ancestors) {
    if (anc.dev == st.st_dev && anc.ino == st.st_ino) {
      Status cycle(Code::kIO, "symbolic link cycle: " + path + " leads back to " + anc.path);
      return visit(path, &st, isSymlink, cycle) == Answer::Stop ? aborted() : Status();
    }
  }

  std::vector<mEntry> entries;
  Status err = readDirSorted(path, &entries);
  if (!err.ok()) {
    // A directory that cannot be listed is left to the visitor, and the walk goes on with its
    // siblings.
    return visit(path, &st, isSymlink, err) == Answer::Stop ? aborted() : Status();
  }
  ancestors.push_back({st.st_dev, st.st_ino, path});
  Status result;
  for (auto& e : entries) {
    std::string child = utils::path::Join(path, e.name);
    struct stat info {};
    if (e.fi) {
      info = *e.fi;
    } else if (lstat(child.c_str(), &info) != 0) {
      int err = errno;
      if (err == ENOENT) continue;  // removed while we were walking
      result = Status::FromErrno(err, "lstat " + child);
      // Leaves by break, not return, so that the pop below still runs.
      break;
    }
    if (e.isDir) child += '/';
    Status s = walk(child, info, e.isSymlink, visit, ancestors);
    if (!s.ok() && !IsNotExist(s)) {
      result = s;
      break;
    }
  }
  ancestors.pop_back();
  return result;
}

}  // namespace

Status Walk(const std::string& start, const Visitor& visit) {
  struct stat lst {};
  // lstat comes first because stat would hide that the start is a link. An unreadable start is
  // reported to the visitor, and Walk still returns success unless the answer is Stop.
  if (lstat(start.c_str(), &lst) != 0) {
    Status err = Status::FromErrno(errno, "lstat " + start);
    return visit(start, nullptr, false, err) == Answer::Stop ? aborted() : Status();
  }
  const bool isSymlink = S_ISLNK(lst.st_mode);
  struct stat st {};
  if (stat(start.c_str(), &st) != 0) {
    // A dangling link: listed with its own information.
    return visit(start, &lst, isSymlink, Status()) == Answer::Stop ? aborted() : Status();
  }
  std::vector<Ancestor> ancestors;
  return walk(start, st, isSymlink, visit, ancestors);
}

}  // namespace velk::object::fs
