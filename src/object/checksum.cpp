// CRC-32C of object bodies (ISA-L crc32_iscsi).
#include "object/checksum.h"

#include <isa-l/crc.h>

#include <charconv>

#include "object/copy_pool.h"
#include "utils/log.h"

namespace velk::object {

// Extends a finished CRC, so a body can be fed in pieces: passing each result into the next call
// gives the same value as one call over all the bytes. With n at 0 the value comes back unchanged.
uint32_t crc32cUpdate(uint32_t crc, const char* p, size_t n) {
  // crc32_iscsi neither inverts its seed nor its result; the published
  // CRC-32C does both.
  size_t done = 0;
  while (done < n) {
    // Its length argument is an int.
    size_t k = std::min<size_t>(n - done, size_t{1} << 30);
    // Inverting the incoming value undoes the final inversion of the previous round and restores
    // the raw state; a start of 0 becomes the seed 0xFFFFFFFF.
    crc = ~crc32_iscsi(reinterpret_cast<unsigned char*>(const_cast<char*>(p + done)),
                       static_cast<int>(k), ~crc);
    done += k;
  }
  return crc;
}

Result<std::string> generateChecksum(Reader& body) {
  if (auto* mem = dynamic_cast<BytesReader*>(&body)) {
    const std::string& d = mem->Data();
    return std::to_string(crc32cUpdate(0, d.data(), d.size()));
  }
  if (!body.Seekable()) return std::string();
  auto buf = copyBufferPool().Get();
  uint32_t crc = 0;
  Status readErr;
  for (;;) {
    auto k = body.Read(buf.data(), buf.size());
    if (!k.ok()) {
      readErr = k.status();
      break;
    }
    if (*k == 0) break;
    crc = crc32cUpdate(crc, buf.data(), *k);
  }
  // The rewind comes before the read error is looked at, because the upload goes on even without a
  // checksum and needs the body from its start.
  Status rewound = body.Seek(0);
  if (!rewound.ok()) return Wrapf(rewound, "rewind body after checksum: {}", rewound);
  if (!readErr.ok()) {
    LOG_DEBUG("checksum not computed: {}", readErr);
    return std::string();
  }
  return std::to_string(crc);
}

Body verifyChecksum(Body body, const std::string& expected) {
  if (expected.empty()) return body;
  std::string_view s = expected;
  // from_chars takes a minus sign but no plus sign, so a leading plus is dropped first.
  if (s[0] == '+') s.remove_prefix(1);
  // Signed 64 bits hold the whole unsigned range up to 4294967295, which a 32-bit int would not.
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    LOG_ERROR("invalid crc32c: {}", expected);
    return body;
  }
  return std::make_unique<checksumReader>(std::move(body), static_cast<uint32_t>(v));
}

Result<size_t> checksumReader::Read(char* p, size_t n) {
  auto k = body_->Read(p, n);
  if (!k.ok()) return k;
  checksum_ = crc32cUpdate(checksum_, p, *k);
  // A read with n at 0 also returns 0 bytes without being at the end, so it must not trigger the
  // comparison. By the time a mismatch shows, the caller already holds all the data; the error
  // takes the place of the end of the body.
  if (*k == 0 && n > 0 && checksum_ != expected_) {
    return Errorf(Code::kIO, "verify checksum failed: {} != {}", checksum_, expected_);
  }
  return k;
}

}  // namespace velk::object
