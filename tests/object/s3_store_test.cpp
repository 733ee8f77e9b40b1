// The S3 store on real servers: moto in auth mode (signatures checked) and
// s3rver. Keys with awkward bytes, sizes around the part size, stored
// checksums, ranges, paging, multipart, custom headers and bad credentials.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>

#include "internal/headers.h"
#include "object/s3.h"
#include "s3_test_env.h"
#include "support/doubles.h"
#include "utils/log.h"

namespace velk::object {
namespace {

using testing::S3Peer;

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

Result<std::string> readAll(StoragePtr s, const std::string& key, int64_t off = 0, int64_t limit = -1) {
  auto b = s->Get(key, off, limit);
  if (!b.ok()) return b.status();
  auto all = ReadAll(*b.value());
  (void)b.value()->Close();
  return all;
}

using test_support::StreamOnly;

// A seekable file body, as the engine's spool files are.
Body fileBody(const std::string& data) {
  char tmpl[] = "/tmp/velk-s3body.XXXXXX";
  int fd = mkstemp(tmpl);
  unlink(tmpl);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  lseek(fd, 0, SEEK_SET);
  return std::make_unique<FdReader>(fd);
}

class S3Store : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto p = testing::PeerNamed(GetParam());
    if (!p) GTEST_SKIP() << "VELK_" << GetParam() << " server variables are not set (run through scripts/test)";
    peer_ = *p;
    bucket_ = testing::UniqueBucket("st");
    store_ = testing::NewBucketStore(peer_, bucket_);
    ASSERT_NE(store_, nullptr) << "cannot create bucket " << bucket_ << " on " << peer_.name;
    api_ = testing::PeerApi(peer_);
  }
  S3Peer peer_;
  std::string bucket_;
  StoragePtr store_;
  std::shared_ptr<S3Api> api_;
};

// Keys every peer serves, and the ones only some can.
const std::vector<std::string> kPlainKeys = {
    "plain.txt", "with space.txt", "question?mark", "hash#tag", "tilde~name", "a-b", "a/b", "a/c",
    "dir/./dot", "dir/../dotdot",
};
const std::vector<std::string> kHardKeys = {"plus+sign", "per%cent", "日本語/ファイル.txt", "semi;colon=eq&amp",
                                            "quote'\"", "x//double"};

TEST_P(S3Store, AwkwardKeysRoundTripByteExact) {
  std::vector<std::string> kAwkwardKeys;
  for (const auto& k : kPlainKeys) {
    // s3rver lists "a/b" before "a-b" (not byte order); the store refuses
    // such a page, so the pair is left to the byte-ordered peers.
    // It also resolves "." and ".." segments of request paths.
    if (peer_.name == "s3rver" && (k == "a-b" || k.find("/.") != std::string::npos)) continue;
    kAwkwardKeys.push_back(k);
  }
  if (!peer_.plainKeysOnly) {
    for (const auto& k : kHardKeys) {
      if (peer_.name == "s3rver" && k == "x//double") continue;  // s3rver answers 404 to empty segments
      kAwkwardKeys.push_back(k);
    }
  }
  for (size_t i = 0; i < kAwkwardKeys.size(); ++i) {
    BytesReader body("content of " + kAwkwardKeys[i]);
    Status st = store_->Put(kAwkwardKeys[i], body);
    ASSERT_TRUE(st.ok()) << kAwkwardKeys[i] << ": " << st.message();
  }
  auto list = store_->List("", "", "", 1000);
  ASSERT_TRUE(list.ok()) << list.status().message();
  std::vector<std::string> got;
  for (auto& o : list.value()) got.push_back(o->Key());
  std::vector<std::string> want = kAwkwardKeys;
  std::sort(want.begin(), want.end());
  if (peer_.name != "s3rver") {
    EXPECT_EQ(got, want);  // byte order
  } else {
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
  for (const auto& k : kAwkwardKeys) {
    auto h = store_->Head(k);
    ASSERT_TRUE(h.ok()) << k << ": " << h.status().message();
    EXPECT_EQ(h.value()->Key(), k);
    EXPECT_EQ(h.value()->Size(), static_cast<int64_t>(("content of " + k).size()));
    auto data = readAll(store_, k);
    ASSERT_TRUE(data.ok()) << k;
    EXPECT_EQ(data.value(), "content of " + k);
  }
  auto c = dynamic_cast<s3client*>(store_.get());
  std::string copyName = peer_.plainKeysOnly ? "copy of ?# ~" : "copy of ?#% +";
  Status cp = c->Copy(copyName, kAwkwardKeys.back());
  ASSERT_TRUE(cp.ok()) << cp.message();
  EXPECT_EQ(readAll(store_, copyName).value(), "content of " + kAwkwardKeys.back());
  for (const auto& k : kAwkwardKeys) ASSERT_TRUE(store_->Delete(k).ok()) << k;
  EXPECT_TRUE(IsNotExist(store_->Head(kAwkwardKeys.back()).status()));
}

TEST_P(S3Store, SizesAndStoredChecksums) {
  struct Case {
    size_t size;
    bool seekable;
  } cases[] = {{0, true}, {1, true}, {9, false}, {kS3MinPartSize - 1, true}, {kS3MinPartSize + 1, false}};
  for (const auto& c : cases) {
    std::string data = c.size == 9 ? std::string("123456789") : randomBytes(c.size, static_cast<unsigned>(c.size));
    std::string key = "size/" + std::to_string(c.size);
    Status st;
    if (c.seekable) {
      auto b = fileBody(data);
      st = store_->Put(key, *b);
    } else {
      StreamOnly b(data);
      st = store_->Put(key, b);
    }
    ASSERT_TRUE(st.ok()) << key << ": " << st.message();
    auto back = readAll(store_, key);
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_EQ(back.value().size(), data.size());
    EXPECT_TRUE(back.value() == data) << key;
    auto raw = api_->GetObject(bucket_, key, "");
    ASSERT_TRUE(raw.ok());
    (void)raw->body->Close();
    std::string crc = HeaderValue(raw->headers, "x-amz-meta-crc32c");
    if (c.size == 0) {
      EXPECT_EQ(crc, "0");
    }
    if (c.size == 9) {
      EXPECT_EQ(crc, "3808858755");  // the published CRC-32C check value
    }
    EXPECT_FALSE(crc.empty());
  }
}

TEST_P(S3Store, ChecksumMismatchFailsWholeReadsOnly) {
  std::string data = randomBytes(100000, 7);
  BytesReader body(data);
  ASSERT_TRUE(api_->PutObject(bucket_, "bad", body, static_cast<int64_t>(data.size()),
                              {{"X-Amz-Meta-Crc32c", "12345"}})
                  .ok());
  auto whole = readAll(store_, "bad");
  ASSERT_FALSE(whole.ok());
  EXPECT_NE(whole.status().message().find("verify checksum failed"), std::string::npos) << whole.status().message();
  EXPECT_NE(whole.status().message().find("!= 12345"), std::string::npos);
  auto part = readAll(store_, "bad", 10, 100);
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part.value(), data.substr(10, 100));
  // A stored value that is not a number disables the check.
  BytesReader body2(data);
  ASSERT_TRUE(api_->PutObject(bucket_, "odd", body2, static_cast<int64_t>(data.size()),
                              {{"X-Amz-Meta-Crc32c", "abc"}})
                  .ok());
  EXPECT_TRUE(readAll(store_, "odd").ok());
}

TEST_P(S3Store, Ranges) {
  std::string data = randomBytes(1000, 3);
  BytesReader b(data);
  ASSERT_TRUE(store_->Put("r", b).ok());
  struct {
    int64_t off, limit;
    std::string want;
  } cases[] = {
      {0, 10, data.substr(0, 10)}, {100, -1, data.substr(100)}, {100, 0, data.substr(100)},
      {990, 100, data.substr(990)}, {999, 1, data.substr(999)},
  };
  for (const auto& c : cases) {
    auto got = readAll(store_, "r", c.off, c.limit);
    ASSERT_TRUE(got.ok()) << c.off << "," << c.limit << ": " << got.status().message();
    EXPECT_EQ(got.value(), c.want) << c.off << "," << c.limit;
  }
  // Nothing lies at or past the end: the service's InvalidRange.
  EXPECT_FALSE(readAll(store_, "r", 1000, 10).ok());
}

TEST_P(S3Store, MultipartUploadAndPendingUploads) {
  std::string p1 = randomBytes(kS3MinPartSize, 1), p2 = randomBytes(1, 2);
  auto mu = store_->CreateMultipartUpload("big/obj");
  ASSERT_TRUE(mu.ok()) << mu.status().message();
  EXPECT_EQ(mu.value()->MinPartSize, 5242880);
  EXPECT_EQ(mu.value()->MaxCount, 10000);
  auto a = store_->UploadPart("big/obj", mu.value()->UploadID, 1, p1);
  auto b = store_->UploadPart("big/obj", mu.value()->UploadID, 2, p2);
  ASSERT_TRUE(a.ok() && b.ok());
  if (peer_.name != "s3rver") {
    auto ups = store_->ListUploads("");
    ASSERT_TRUE(ups.ok()) << ups.status().message();
    ASSERT_EQ(ups->uploads.size(), 1u);
    EXPECT_EQ(ups->uploads[0]->Key, "big/obj");
  }
  Status done = store_->CompleteUpload("big/obj", mu.value()->UploadID, {a.value(), b.value()});
  ASSERT_TRUE(done.ok()) << done.message();
  auto got = readAll(store_, "big/obj");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_TRUE(got.value() == p1 + p2);
  auto head = api_->HeadObject(bucket_, "big/obj");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->size, static_cast<int64_t>(p1.size() + p2.size()));
  if (peer_.name != "s3rver") {
    EXPECT_NE(head->etag.find("-2"), std::string::npos) << head->etag;
  }
  // An aborted upload leaves nothing behind.
  auto mu2 = store_->CreateMultipartUpload("gone");
  ASSERT_TRUE(mu2.ok());
  ASSERT_TRUE(store_->UploadPart("gone", mu2.value()->UploadID, 1, p2).ok());
  store_->AbortUpload("gone", mu2.value()->UploadID);
  if (peer_.name != "s3rver") {
    EXPECT_TRUE(store_->ListUploads("")->uploads.empty());
  }
  EXPECT_TRUE(IsNotExist(store_->Head("gone").status()));
  EXPECT_FALSE(store_->CompleteUpload("gone", mu2.value()->UploadID, {}).ok());
}

TEST_P(S3Store, PagesWithMarkersAndDelimiters) {
  std::vector<std::string> keys;
  for (int i = 0; i < 25; ++i) keys.push_back(fmt::format("k{:02}", i));
  if (!peer_.plainKeysOnly) {
    keys.push_back("d/x");
    keys.push_back("d/y/z");
  }
  for (const auto& k : keys) {
    BytesReader b(k);
    Status st = store_->Put(k, b);
    ASSERT_TRUE(st.ok()) << k << ": " << st.message();
  }
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> seen;
  std::string marker;
  for (int page = 0; page < 20; ++page) {
    auto l = store_->List("", marker, "", 10);
    ASSERT_TRUE(l.ok()) << l.status().message();
    if (l->empty()) break;
    EXPECT_LE(l->size(), 10u);
    for (auto& o : l.value()) {
      if (o->Key() == marker) continue;
      seen.push_back(o->Key());
    }
    marker = l->back()->Key();
  }
  EXPECT_EQ(seen, keys);
  auto pre = store_->List("k1", "", "", 100);
  ASSERT_TRUE(pre.ok());
  EXPECT_EQ(pre->size(), 10u);
  EXPECT_TRUE(IsNotSupported(store_->ListAll("", "").status()));
  if (peer_.plainKeysOnly) return;
  auto d = store_->List("d/", "", "/", 100);
  ASSERT_TRUE(d.ok()) << d.status().message();
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ(d.value()[0]->Key(), "d/x");
  EXPECT_FALSE(d.value()[0]->IsDir());
  EXPECT_EQ(d.value()[1]->Key(), "d/y/");
  EXPECT_TRUE(d.value()[1]->IsDir());
  EXPECT_EQ(d.value()[1]->Size(), 0);
}

TEST_P(S3Store, MissingObjectsAndExistingBuckets) {
  auto h = store_->Head("nope");
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(IsNotExist(h.status()));
  EXPECT_EQ(h.status().message(), "file does not exist");
  EXPECT_TRUE(store_->Delete("nope").ok());
  EXPECT_TRUE(store_->Create().ok());
  EXPECT_FALSE(store_->Get("nope", 0, -1).ok());
}

TEST_P(S3Store, CustomHeadersOnObjectWrites) {
  internal::SetCustomHeaders({{"x-amz-meta-team", {"qa"}}, {"Content-Type", {"text/evil"}},
                              {"Authorization", {"nope"}}});
  BytesReader b("hello");
  Status put = store_->Put("single", b);
  ASSERT_TRUE(put.ok()) << put.message();
  auto mu = store_->CreateMultipartUpload("multi");
  ASSERT_TRUE(mu.ok());
  std::string part = randomBytes(10, 1);
  auto p = store_->UploadPart("multi", mu.value()->UploadID, 1, part);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(store_->CompleteUpload("multi", mu.value()->UploadID, {p.value()}).ok());
  internal::SetCustomHeaders({});
  for (const char* k : {"single", "multi"}) {
    auto r = api_->GetObject(bucket_, k, "");
    ASSERT_TRUE(r.ok());
    (void)r->body->Close();
    EXPECT_EQ(HeaderValue(r->headers, "x-amz-meta-team"), "qa") << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, S3Store, ::testing::Values("moto", "moto_open", "s3rver"),
                         [](const auto& info) { return info.param; });

// Signatures are checked only by moto.
class S3Auth : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = testing::MotoPeer();
    if (!p) GTEST_SKIP() << "VELK_MOTO_* variables are not set (run through scripts/test)";
    peer_ = *p;
    bucket_ = testing::UniqueBucket("auth");
    store_ = testing::NewBucketStore(peer_, bucket_);
    ASSERT_NE(store_, nullptr);
  }
  S3Peer peer_;
  std::string bucket_;
  StoragePtr store_;
};

TEST_F(S3Auth, WrongSecretFailsWithoutShowingIt) {
  const std::string secret = "Wr0ngSecretThatMustNeverBeShown";
  auto s = newS3(bucket_ + "." + peer_.endpoint, peer_.ak, secret, "");
  ASSERT_TRUE(s.ok());
  BytesReader b("x");
  std::vector<Status> errs = {s.value()->Put("k", b), s.value()->Head("k").status(),
                              s.value()->List("", "", "", 10).status(), s.value()->Get("k", 0, -1).status()};
  for (const auto& e : errs) {
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.message().find(secret), std::string::npos);
  }
  EXPECT_NE(errs[0].message().find("SignatureDoesNotMatch"), std::string::npos) << errs[0].message();
  EXPECT_TRUE(IsNotExist(store_->Head("k").status()));  // nothing was written
}

using Capture = test_support::CaptureLog;

TEST_F(S3Auth, DebugTraceCarriesNoSecrets) {
  auto cap = std::make_shared<Capture>();
  utils::SetOutput(cap);
  utils::SetLogLevel(utils::Level::Debug);
  BytesReader b("traced");
  Status put = store_->Put("t", b);
  auto got = readAll(store_, "t");
  auto s = newS3(bucket_ + "." + peer_.endpoint, peer_.ak, "AnotherSecretValue123", "");
  BytesReader b2("x");
  (void)s.value()->Put("t2", b2);
  utils::SetLogLevel(utils::Level::Info);
  utils::SetOutput(nullptr);
  ASSERT_TRUE(put.ok());
  ASSERT_TRUE(got.ok());
  std::string all = cap->text;
  EXPECT_NE(all.find("> PUT /"), std::string::npos) << "no request trace was written";
  EXPECT_NE(all.find("Authorization: [redacted]"), std::string::npos);
  for (const std::string& secret : {peer_.sk, std::string("AnotherSecretValue123"), std::string("Signature=")}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

// An empty page that says more keys follow must not end the listing early
// (which would let a sync with deletions remove what the source still has).
TEST_F(S3Auth, EmptyTruncatedPagesNeverEndAListing) {
  for (const std::string k : {"a", "n", "z"}) {
    BytesReader b(k);
    ASSERT_TRUE(store_->Put(k, b).ok());
  }
  const std::string empty =
      "<ListBucketResult><Name>b</Name><IsTruncated>true</IsTruncated>"
      "<NextMarker>m</NextMarker></ListBucketResult>";
  const std::string emptyNoMarker = "<ListBucketResult><Name>b</Name><IsTruncated>true</IsTruncated></ListBucketResult>";
  struct {
    std::string body, delimiter;
    std::vector<std::string> keys;  // empty: the page must fail
  } cases[] = {
      {empty, "-", {"n", "z"}},  // goes on from NextMarker (moto refuses "/" in signed queries)
      {emptyNoMarker, "", {}},
      {empty.substr(0, empty.find("<NextMarker>")) + "<NextMarker></NextMarker></ListBucketResult>", "", {}},
  };
  for (const auto& c : cases) {
    testing::FaultProxy proxy({"--match", "^GET .*max-keys", "--fail", "1", "--status", "200", "--reply-body", c.body});
    ASSERT_TRUE(proxy.ok());
    HttpSettings hs;
    hs.proxy = ProxyConfig(proxy.url(), "", "");
    s3client store(bucket_, testing::PeerApi(peer_, std::make_shared<HttpTransport>(hs)));
    auto page = store.List("", "", c.delimiter, 1000);
    if (c.keys.empty()) {
      EXPECT_FALSE(page.ok()) << "an empty truncated page ended the listing";
      continue;
    }
    ASSERT_TRUE(page.ok()) << page.status().message();
    std::vector<std::string> got;
    for (const auto& o : page.value()) got.push_back(o->Key());
    EXPECT_EQ(got, c.keys);
  }
}

TEST_F(S3Auth, RegionOfABucket) {
  S3Options o;
  o.endpoint = peer_.endpoint;
  o.pathStyle = true;
  o.useTLS = false;
  o.region = "eu-west-1";
  o.credentials = StaticCredentials(Credentials{peer_.ak, peer_.sk, "", false});
  std::string eu = testing::UniqueBucket("eu");
  ASSERT_TRUE(S3Api(o).CreateBucket(eu).ok());
  S3Options probe = o;
  unsetenv("AWS_DEFAULT_REGION");
  auto r = autoS3Region(eu, peer_.ak, peer_.sk, probe);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r.value(), "eu-west-1");
  auto us = autoS3Region(bucket_, peer_.ak, peer_.sk, probe);
  ASSERT_TRUE(us.ok());
  EXPECT_EQ(us.value(), "us-east-1");
  // A bad key is not a reason to stop looking; a missing bucket is.
  auto missing = autoS3Region("velk-no-such-bucket", peer_.ak, peer_.sk, probe);
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace velk::object
