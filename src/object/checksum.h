// CRC-32C checksums of object bodies: computed before an upload and checked
// while a whole object is read back. The value is kept by the stores as the
// decimal text of the unsigned 32-bit CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/io.h"
#include "utils/status.h"

namespace velk::object {

// Extends a running CRC-32C (0 for no data) by `n` bytes.
uint32_t crc32cUpdate(uint32_t crc, const char* p, size_t n);

// The checksum text of a body that is about to be uploaded.
// - An in-memory BytesReader: the CRC of all its bytes, whatever its read
//   position; the position is left unchanged.
// - A seekable body: read to its end through a pooled 32 KiB buffer, then
//   rewound to its start. A read error gives the empty text (the upload
//   goes on without a checksum); a failed rewind is an error, because the
//   body could no longer be uploaded from its start.
// - A body that cannot seek is not read at all: the empty text.
[[nodiscard]] Result<std::string> generateChecksum(Reader& body);

// Wraps a downloaded body so that its CRC-32C is compared with `expected`
// (decimal text) when the body reaches its end. An empty text returns the
// body unchanged; a text that is not a number logs "invalid crc32c: %s" and
// returns the body unchanged.
Body verifyChecksum(Body body, const std::string& expected);

// A body that checks the CRC-32C of what it passes on. The read that meets
// the end of the wrapped body returns "verify checksum failed: %d != %d"
// (computed, expected) when the values differ. A body that is not read to
// its end is never checked. Closing it closes the wrapped body.
class checksumReader final : public Reader {
 public:
  checksumReader(Body body, uint32_t expected) : body_(std::move(body)), expected_(expected) {}
  Result<size_t> Read(char* p, size_t n) override;
  Status Close() override { return body_->Close(); }
  int64_t Remaining() const override { return body_->Remaining(); }

  uint32_t expected() const { return expected_; }
  uint32_t checksum() const { return checksum_; }

 private:
  Body body_;
  uint32_t expected_;
  uint32_t checksum_ = 0;
};

}  // namespace velk::object
