// The sorted walk of a local directory tree that the local-file store lists
// from.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "utils/status.h"

namespace velk::object::fs {

// What a visitor wants next.
enum class Answer {
  Continue,
  SkipDir,  // do not read this directory (for a non-directory: nothing)
  Stop,     // end the whole walk now (its consumer has gone)
};

// Called for every entry: its path (directories end with "/", except the
// starting path, which is passed as given), its information (links
// followed; the link's own for a dangling link; nullptr when nothing could
// be read), whether it is a symbolic link or another special entry, and an
// error when the entry could not be read or listed.
using Visitor =
    std::function<Answer(const std::string& path, const struct stat* st, bool isSymlink,
                         const Status& err)>;

// Walks `start` and everything below it in ascending byte order of the
// paths built from it, a directory being sorted as its name + "/" (so
// a.txt, a/, a/x, a0). Symbolic links are followed: a link to a directory is
// descended into. A link that leads back to a directory on the current path
// is reported to the visitor as an error on that entry and not descended
// into, so link cycles end.
//
// Returns the error that ended the walk: an entry whose information could
// not be read (other than one that vanished meanwhile), or Code::kAborted
// when the visitor answered Stop.
Status Walk(const std::string& start, const Visitor& visit);

}  // namespace velk::object::fs
