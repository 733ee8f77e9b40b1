// Reader implementations and read helpers.
#include "utils/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace velk {

// Copies what is left from pos_ on, so at the end k is 0, which callers take as the end of the
// data. With 10 bytes held and pos_ at 8, a request for 5 copies 2.
Result<size_t> BytesReader::Read(char* p, size_t n) {
  if (n == 0) return size_t{0};
  size_t left = data_.size() - pos_;
  size_t k = std::min(n, left);
  if (k > 0) std::memcpy(p, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Status BytesReader::Seek(int64_t offset) {
  // The sign is tested before the cast, which would turn a negative offset into a huge size. An
  // offset equal to the size is accepted, and the next Read then reports the end.
  if (offset < 0 || static_cast<size_t>(offset) > data_.size()) {
    return Status(Code::kInvalid, "seek: invalid offset");
  }
  pos_ = static_cast<size_t>(offset);
  return Status();
}

// Remembers where the descriptor stood when it was handed over, because Seek and Remaining count
// from there and not from the start of the file. A descriptor that cannot seek, such as a pipe,
// counts from 0.
FdReader::FdReader(int fd, int64_t limit) : fd_(fd), limit_(limit) {
  off_t cur = ::lseek(fd_, 0, SEEK_CUR);
  start_ = cur < 0 ? 0 : cur;
}

FdReader::~FdReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FdReader::Read(char* p, size_t n) {
  if (fd_ < 0) return Status(Code::kClosed, "read: file already closed");
  if (limit_ >= 0) {
    int64_t left = limit_ - read_;
    if (left <= 0) return size_t{0};
    n = std::min<size_t>(n, static_cast<size_t>(left));
  }
  if (n == 0) return size_t{0};
  for (;;) {
    ssize_t k = ::read(fd_, p, n);
    if (k < 0) {
      // A signal that arrives before any data is not a failure, so the read is simply repeated.
      if (errno == EINTR) continue;
      return Status::FromErrno(errno, "read");
    }
    read_ += k;
    return static_cast<size_t>(k);
  }
}

Status FdReader::Close() {
  if (fd_ < 0) return Status();
  int rc = ::close(fd_);
  // Forgotten whatever close returned, so that the destructor cannot close the same number again
  // after the system has given it to another file.
  fd_ = -1;
  if (rc != 0) return Status::FromErrno(errno, "close");
  return Status();
}

Status FdReader::Seek(int64_t offset) {
  if (fd_ < 0) return Status(Code::kClosed, "seek: file already closed");
  if (::lseek(fd_, start_ + offset, SEEK_SET) < 0) return Status::FromErrno(errno, "seek");
  // Also resets the count that limit_ is measured against, so a rewound body can deliver its full
  // limit again.
  read_ = offset;
  return Status();
}

// The smaller of what the file holds and what the limit still allows. With start_ 100, read_ 50, a
// 1000-byte file and a limit of 200, that is min(850, 150) = 150.
int64_t FdReader::Remaining() const {
  if (fd_ < 0) return 0;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return limit_ >= 0 ? limit_ - read_ : -1;
  int64_t to_end = st.st_size - (start_ + read_);
  if (to_end < 0) to_end = 0;
  return limit_ >= 0 ? std::min(to_end, limit_ - read_) : to_end;
}

Result<size_t> ReadFull(Reader& r, char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(p + got, n - got);
    if (!k.ok()) return k.status();
    if (*k == 0) break;
    got += *k;
  }
  return got;
}

Result<std::string> ReadAll(Reader& r, size_t cap) {
  std::string out;
  char buf[32768];
  for (;;) {
    auto k = r.Read(buf, sizeof buf);
    if (!k.ok()) return k.status();
    if (*k == 0) return out;
    // Tested before appending, so the text held never grows past the cap.
    if (out.size() + *k > cap) return Status(Code::kInvalid, "reply body too large");
    out.append(buf, *k);
  }
}

Status Drain(Reader& r) {
  char buf[32768];
  for (;;) {
    auto k = r.Read(buf, sizeof buf);
    if (!k.ok()) return k.status();
    if (*k == 0) return Status();
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace velk
