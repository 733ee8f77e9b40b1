// CRC-32C checksums: published vectors, rewinding of file bodies, failed
// rewinds, and verification at the end of a download.
#include "object/checksum.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "object/copy_pool.h"
#include "support/doubles.h"
#include "utils/log.h"

namespace velk::object {
namespace {

// Exercises the CRC-32C code for uploads and downloads. generateChecksum reads a seekable body to
// its end, restores its position and returns the CRC as unsigned decimal text; an empty text means
// that none could be made, while a failed rewind is an error. verifyChecksum wraps a body in a
// reader that compares the CRC once the end is reached, or hands back the body itself when the
// expected text is empty or no valid number. Small fake readers force the failures.
TEST(Checksum, PublishedVectorsAsUnsignedDecimal) {
  struct Case {
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {"123456789", "3808858755"},
      {"abc", "910901175"},
      {"", "0"},
      // 32 zero bytes: the iSCSI test vector 0x8A9136AA.
      {std::string(32, '\0'), "2324772522"},
  };
  for (const auto& c : cases) {
    BytesReader r(c.body);
    auto t = generateChecksum(r);
    ASSERT_TRUE(t.ok()) << t.status().ToString();
    EXPECT_EQ(*t, c.text);
  }
}

TEST(Checksum, RunningValueMatchesOneShot) {
  std::string data(100000, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  uint32_t whole = crc32cUpdate(0, data.data(), data.size());
  uint32_t parts = 0;
  // Each call takes the previous result as its starting value. The 100000 bytes make 128 pieces of
  // 777 and a last one of 544, which the min keeps inside the buffer.
  for (size_t off = 0; off < data.size(); off += 777) {
    parts = crc32cUpdate(parts, data.data() + off, std::min<size_t>(777, data.size() - off));
  }
  EXPECT_EQ(whole, parts);
}

TEST(Checksum, BytesReaderKeepsItsPosition) {
  BytesReader r(std::string("abc"));
  char c;
  // One byte is consumed first. The checksum still covers all of "abc", and the position is back
  // at 1 afterwards.
  ASSERT_EQ(r.Read(&c, 1).value(), 1u);
  auto t = generateChecksum(r);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "910901175");
  EXPECT_EQ(r.Position(), 1u);
}

// A temporary file holding `data`, opened for reading.
int tempFileWith(const std::string& data) {
  char name[] = "/tmp/velk-crc-XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  // The file loses its name at once but lives as long as the descriptor, so nothing stays behind
  // however the test ends. The caller takes over the descriptor.
  unlink(name);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // The write left the offset at the end, where a reader would find nothing.
  lseek(fd, 0, SEEK_SET);
  return fd;
}

TEST(Checksum, FileBodyIsReadToItsEndAndRewound) {
  // More than one 32 KiB buffer, so the running CRC crosses buffers.
  std::string data(100001, '\0');
  // The pattern repeats every 251 bytes, which does not divide the buffer size, so successive
  // buffers differ and a skipped or repeated one changes the CRC.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  FdReader f(tempFileWith(data));
  auto t = generateChecksum(f);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, std::to_string(crc32cUpdate(0, data.data(), data.size())));
  auto again = ReadAll(f);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, data);
}

// A seekable body whose reads or rewinds fail on demand.
class FaultyBody : public Reader {
 public:
  FaultyBody(std::string data, bool failRead, bool failSeek)
      : data_(std::move(data)), failRead_(failRead), failSeek_(failSeek) {}
  Result<size_t> Read(char* p, size_t n) override {
    // The first read succeeds and a later one fails, so the error comes when the position has
    // already moved and a rewind is needed.
    if (failRead_ && pos_ > 0) return Status(Code::kIO, "read: input/output error");
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(p, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  bool Seekable() const override { return true; }
  Status Seek(int64_t off) override {
    if (failSeek_) return Status(Code::kIO, "seek: illegal seek");
    pos_ = static_cast<size_t>(off);
    return Status();
  }
  size_t pos_ = 0;

 private:
  std::string data_;
  bool failRead_, failSeek_;
};

TEST(Checksum, FailedRewindFailsTheUpload) {
  // Without the rewind the upload would start at the end of the body and send nothing, so this is
  // an error and not just a missing checksum.
  FaultyBody b(std::string(70000, 'q'), false, true);
  auto t = generateChecksum(b);
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.status().message().find("rewind body after checksum"), std::string::npos);
}

TEST(Checksum, ReadErrorGivesEmptyTextAndRewinds) {
  FaultyBody b(std::string(70000, 'q'), true, false);
  // The second read fails. The result is still ok with an empty text, and the body is back at 0,
  // so it can be sent without a checksum.
  auto t = generateChecksum(b);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "");
  EXPECT_EQ(b.pos_, 0u);
}

TEST(Checksum, BodyThatCannotSeekIsNotConsumed) {
  class OneWay : public Reader {
   public:
    Result<size_t> Read(char*, size_t) override {
      ++reads;
      return size_t{0};
    }
    int reads = 0;
  } body;
  auto t = generateChecksum(body);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "");
  // Bytes read from a body that cannot go back would be lost to the upload, so not even one read
  // is allowed.
  EXPECT_EQ(body.reads, 0);
}

using test_support::CaptureLog;

TEST(VerifyChecksum, EmptyOrInvalidExpectedReturnsTheBodyItself) {
  auto capture = std::make_shared<CaptureLog>();
  utils::SetOutput(capture);
  // No text, letters, trailing letters, a sign without digits, and a number beyond 64 bits.
  for (const char* expected : {"", "abc", "12x", "+", "99999999999999999999"}) {
    SCOPED_TRACE(expected);
    Body b = std::make_unique<BytesReader>(std::string("abc"));
    Reader* raw = b.get();
    Body out = verifyChecksum(std::move(b), expected);
    // The same pointer means that no checking reader was put around the body.
    EXPECT_EQ(out.get(), raw);
  }
  utils::SetOutput(nullptr);
  EXPECT_NE(capture->text.find("invalid crc32c: abc"), std::string::npos) << capture->text;
  // An empty text is passed over silently, while "abc" is logged as invalid.
  EXPECT_EQ(capture->text.find("invalid crc32c: \n"), std::string::npos);
}

TEST(VerifyChecksum, EndOfBodyReportsAMismatch) {
  struct Case {
    std::string expected;
    bool ok;
    uint32_t wanted;
  };
  // The text is read as a signed number and cut to 32 bits: -1 becomes 4294967295, and 5205868471,
  // which is 910901175 plus 2^32, becomes 910901175 again.
  const Case cases[] = {
      {"910901175", true, 910901175u},
      {"1", false, 1u},
      {"-1", false, 4294967295u},
      // Only the low 32 bits count.
      {std::to_string(910901175ll + (1ll << 32)), true, 910901175u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Body out = verifyChecksum(std::make_unique<BytesReader>(std::string("abc")), c.expected);
    auto* cr = dynamic_cast<checksumReader*>(out.get());
    ASSERT_NE(cr, nullptr);
    EXPECT_EQ(cr->expected(), c.wanted);
    char buf[16];
    // The data is delivered even when the checksum is wrong. The verdict comes with the next read,
    // which finds the end, so a caller that stops after the last byte never learns of a mismatch.
    auto k = out->Read(buf, sizeof buf);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(*k, 3u);
    auto end = out->Read(buf, sizeof buf);
    if (c.ok) {
      ASSERT_TRUE(end.ok());
      EXPECT_EQ(*end, 0u);
    } else {
      ASSERT_FALSE(end.ok());
      EXPECT_EQ(end.status().message(),
                fmt::format("verify checksum failed: 910901175 != {}", c.wanted));
    }
  }
}

TEST(VerifyChecksum, CopyThroughTheReaderFailsOnCorruptData) {
  std::string data(200000, 'z');
  std::string good = std::to_string(crc32cUpdate(0, data.data(), data.size()));
  // Changed after the checksum was taken. ReadAll goes on to the end of the body and so meets the
  // error.
  data[150000] = 'y';  // corrupted in transit
  Body out = verifyChecksum(std::make_unique<BytesReader>(data), good);
  auto all = ReadAll(*out);
  EXPECT_FALSE(all.ok());
}

TEST(CopyBufferPool, BuffersAre32KiB) {
  auto h = copyBufferPool().Get();
  EXPECT_EQ(h.size(), size_t{32768});
  EXPECT_EQ(&copyBufferPool(), &copyBufferPool());
}

}  // namespace
}  // namespace velk::object
