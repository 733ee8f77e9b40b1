// Readers: the streaming body type passed between stores, the engine and the
// HTTP client, with in-memory and file-descriptor implementations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace velk {

// A body that can be read once from start to end, and maybe rewound.
// Read returns the number of bytes placed in `p` (at least 1 when `n` > 0),
// 0 at the end of the data, or an error. Close releases what the body holds;
// it is called exactly once by the owner, also after errors.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* p, size_t n) = 0;
  virtual Status Close() { return Status(); }

  // Rewinding, for bodies that may be read twice (checksum, then upload).
  virtual bool Seekable() const { return false; }
  virtual Status Seek(int64_t offset) {
    (void)offset;
    return ErrNotSupported();
  }
  // Bytes from the current position to the end, or -1 when unknown.
  virtual int64_t Remaining() const { return -1; }
  // A local file descriptor positioned at the current read offset, when the
  // body is a plain local file (for kernel-side copies); -1 otherwise.
  virtual int Fd() const { return -1; }
};

using Body = std::unique_ptr<Reader>;

// An in-memory body over bytes it owns.
class BytesReader final : public Reader {
 public:
  BytesReader() = default;
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  explicit BytesReader(std::vector<char> data) : data_(data.begin(), data.end()) {}

  Result<size_t> Read(char* p, size_t n) override;
  bool Seekable() const override { return true; }
  Status Seek(int64_t offset) override;
  int64_t Remaining() const override { return static_cast<int64_t>(data_.size() - pos_); }

  // Every byte held, whatever the read position.
  const std::string& Data() const { return data_; }
  size_t Position() const { return pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A body that reads a file descriptor it owns (closed by Close or the
// destructor). `limit` < 0 reads to the end of the file.
class FdReader final : public Reader {
 public:
  FdReader(int fd, int64_t limit = -1);
  ~FdReader() override;
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;

  Result<size_t> Read(char* p, size_t n) override;
  Status Close() override;
  bool Seekable() const override { return true; }
  Status Seek(int64_t offset) override;
  int64_t Remaining() const override;
  int Fd() const override { return limit_ < 0 ? fd_ : -1; }
  int fd() const { return fd_; }

 private:
  int fd_;
  int64_t limit_;
  int64_t start_;
  int64_t read_ = 0;
};

// Reads until `n` bytes are in `p`; fewer only at the end of data. Returns
// the count read.
Result<size_t> ReadFull(Reader& r, char* p, size_t n);
// Reads everything, failing when more than `cap` bytes arrive.
Result<std::string> ReadAll(Reader& r, size_t cap = SIZE_MAX);
// Reads and drops everything.
Status Drain(Reader& r);

// Writes all of `data` to a file descriptor, retrying short and interrupted
// writes; false when the descriptor refuses (the rest is dropped).
bool WriteAll(int fd, std::string_view data);

}  // namespace velk
