// The S3 store: address reading, region detection and the storage
// operations over S3Api.
#include "object/s3.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal/headers.h"
#include "object/checksum.h"
#include "utils/log.h"
#include "utils/mime.h"

namespace velk::object {

namespace {

// Reads a store address into a bucket, a region and S3Api options, then carries out the storage
// operations as S3Api calls on that one bucket. newS3 does the address reading and may ask the
// service for the region when the address is a bare bucket name. Put stores a checksum as object
// metadata, and a Get of the whole object hands it back for verification. Replies are checked
// before they are passed on: ranged reads must start at the requested offset, and listed keys must
// keep to the prefix, the marker and strict order.
constexpr const char* kAwsDomain = "amazonaws.com";
// 5 * 2^30 = 5368709120 bytes. Put passes it to ReadAll as the cap when it has to hold a body in
// memory.
constexpr int64_t kMaxSinglePut = int64_t{5} << 30;

// An unset variable and an empty one both give "", so callers need just one empty() test.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool endsWith(const std::string& s, const std::string& suffix) {
  // The size test comes first because the unsigned subtraction after it would wrap for a string
  // shorter than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }


// A body that a server sent whole although a range was asked for: the bytes
// before the offset are skipped and at most `limit` are passed on.
class RangeFixReader final : public Reader {
 public:
  // With skip 100 and limit 50, a 1000-byte body yields its bytes 100 to 149. A limit of -1 passes
  // on everything after the skipped bytes.
  RangeFixReader(Body in, int64_t skip, int64_t limit) : in_(std::move(in)), skip_(skip), left_(limit) {}
  Result<size_t> Read(char* p, size_t n) override {
    // Skipping happens in the first Read rather than in the constructor, so a failure while
    // skipping reaches the caller as a read error. skip_ keeps what is still to be dropped between
    // calls.
    while (skip_ > 0) {
      char buf[32768];
      auto r = in_->Read(buf, static_cast<size_t>(std::min<int64_t>(skip_, sizeof(buf))));
      if (!r.ok()) return r;
      // The body ended before the offset, which reads as an empty range and not as an error.
      if (r.value() == 0) return size_t{0};
      skip_ -= static_cast<int64_t>(r.value());
    }
    // Zero means the limit is used up. The -1 of an unlimited read passes this test and the next
    // two unchanged, so it must never be counted down.
    if (left_ == 0) return size_t{0};
    if (left_ > 0) n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    auto r = in_->Read(p, n);
    if (r.ok() && left_ > 0) left_ -= static_cast<int64_t>(r.value());
    return r;
  }
  Status Close() override { return in_->Close(); }

 private:
  Body in_;
  int64_t skip_;
  int64_t left_;  // -1: to the end
};

bool signatureOwned(const std::string& name) {
  static const char* names[] = {"authorization", "x-amz-date", "x-amz-content-sha256",
                                "x-amz-security-token", "host", "content-length"};
  for (const char* n : names) {
    // HTTP header names ignore case, so "Host" and "host" must both be caught.
    if (strcasecmp(n, name.c_str()) == 0) return true;
  }
  return false;
}

std::shared_ptr<CredentialsProvider> credentialsFor(const std::string& ak, const std::string& sk,
                                                    const std::string& token) {
  // The access key "anonymous" is a reserved word that selects unsigned requests, whatever the
  // other two values are. An empty access key selects the default chain, and the secret key and
  // token are then ignored.
  if (ak == "anonymous") return AnonymousCredentials();
  if (!ak.empty()) return StaticCredentials(Credentials{ak, sk, token, false});
  return DefaultCredentialChain();
}

// The region of a host of Oracle Cloud's S3 compatibility interface
// ("NAMESPACE.compat.objectstorage.REGION.oraclecloud.com"), or "".
std::string oracleRegion(const std::string& hostport) {
  std::string host = hostport.substr(0, hostport.find(':'));
  const std::string tail = ".oraclecloud.com";
  if (!endsWith(host, tail)) return "";
  for (size_t at = host.find("compat"); at != std::string::npos; at = host.find("compat", at + 1)) {
    // For "ns.compat.objectstorage.us-phoenix-1.oraclecloud.com", at is 3, label 10 and start 24,
    // which leaves "us-phoenix-1". The tail test above guarantees 16 characters after any
    // "compat", so label stays inside host and compare cannot throw.
    size_t label = at + 7;  // "compat", any one character, then "objectstorage."
    // A namespace may itself contain "compat", so a mismatch moves on to the next occurrence
    // instead of giving up.
    if (host.compare(label, 14, "objectstorage.") != 0) continue;
    size_t start = label + 14;
    // With no region label, as in "compat.objectstorage.oraclecloud.com", start is 21 and the tail
    // begins at 20. Without this test the length below would wrap around.
    if (start >= host.size() - tail.size()) return "";
    return host.substr(start, host.size() - tail.size() - start);
  }
  return "";
}

}  // namespace

Headers WithCustomHeaders(Headers own) {
  const auto& custom = internal::CustomHeaders();
  // The count is taken before anything is appended, so custom headers are compared with the
  // operation's own headers and not with each other.
  size_t ownCount = own.size();
  for (const auto& [name, values] : custom) {
    if (signatureOwned(name)) {
      LOG_DEBUG("custom header {} is not sent: the request signature sets it", name);
      continue;
    }
    bool set = false;
    for (size_t i = 0; i < ownCount; ++i) set = set || strcasecmp(own[i].first.c_str(), name.c_str()) == 0;
    if (set) continue;
    std::string joined;
    // Several values of one name become a single header: "a" and "b" are sent as "a,b".
    for (size_t i = 0; i < values.size(); ++i) joined += (i ? "," : "") + values[i];
    own.emplace_back(name, joined);
  }
  return own;
}

bool isExists(const Status& err) {
  const std::string& m = err.message();
  // The service's error code is found in the message text, where S3Api::replyError puts it.
  return contains(m, "BucketAlreadyExists") || contains(m, "BucketAlreadyOwnedByYou");
}

std::string parseRegion(const std::string& hostIn) {
  std::string host = hostIn;
  // "s3.dualstack.eu-west-1.amazonaws.com" loses "s3." here and "dualstack." on the next line, and
  // the first remaining label is the region. Both old and new host styles, "s3-REGION" and
  // "s3.REGION", are accepted.
  if (host.rfind("s3-", 0) == 0 || host.rfind("s3.", 0) == 0) host = host.substr(3);
  // A host of exactly "dualstack" has 9 characters, and substr(10) would throw on it.
  if (host.rfind("dualstack", 0) == 0) host = host.size() >= 10 ? host.substr(10) : "";
  // The global host carries no region label; without this the result would be "amazonaws".
  if (host == kAwsDomain) host = "us-east-1." + host;
  std::string region = host.substr(0, host.find('.'));
  if (region == "external-1") region = "us-east-1";
  return region;
}

Result<std::string> autoS3Region(const std::string& bucket, const std::string& accessKey,
                                 const std::string& secretKey, const S3Options& probe) {
  std::vector<std::string> candidates;
  std::string def = envOr("AWS_DEFAULT_REGION");
  if (!def.empty()) {
    candidates = {def};
  } else {
    // AWS China is a separate partition with its own accounts, so keys from one side are unknown
    // to the other and both have to be asked.
    candidates = {"us-east-1", "cn-north-1"};
  }
  Status last;
  for (const auto& region : candidates) {
    S3Options o = probe;
    o.region = region;
    o.credentials = !accessKey.empty() ? StaticCredentials(Credentials{accessKey, secretKey, "", false})
                                       : DefaultCredentialChain();
    S3Api api(o);
    // Fresh for each region, so an error code from the previous candidate cannot decide this one.
    ServiceError se;
    auto loc = api.GetBucketLocation(bucket, &se);
    if (loc.ok()) {
      LOG_DEBUG("Get location of bucket {:?} from region {:?} endpoint success: {}", bucket, region, loc.value());
      return loc;
    }
    last = loc.status();
    // A service error other than rejected credentials is taken as the final answer. Rejected keys,
    // or a failure without a service code such as an unreachable endpoint, lead to the next
    // candidate.
    if (!se.code.empty() && se.code != "InvalidAccessKeyId" && se.code != "InvalidToken") return last;
    LOG_DEBUG("Fail to get location of bucket {:?} from region {:?} endpoint: {}", bucket, region, last.message());
  }
  return last;
}

Result<StoragePtr> newS3(const std::string& endpointIn, const std::string& accessKey, const std::string& secretKey,
                         const std::string& token) {
  std::string endpoint = endpointIn;
  if (!contains(endpoint, "://")) {
    // Without a scheme, "b.example.com" gets http, while "b.s3.amazonaws.com" and the dotless
    // "mybucket" get https.
    bool plain = contains(endpoint, ".") && !endsWith(endpoint, std::string(".") + kAwsDomain);
    endpoint = (plain ? "http://" : "https://") + endpoint;
  }
  size_t b = endpoint.find_first_not_of('/');
  size_t e = endpoint.find_last_not_of('/');
  endpoint = b == std::string::npos ? "" : endpoint.substr(b, e - b + 1);
  auto u = ParseURL(endpoint);
  if (!u.ok()) return Errorf(Code::kInvalid, "Invalid endpoint {}: {}", endpoint, u.status().message());

  S3Options o;
  std::string bucket;
  std::string region;
  const std::string awsDot = std::string(".") + kAwsDomain;
  std::string host = u->HostPort();
  std::string path = u->path;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (!path.empty()) {
    bucket = path.substr(0, path.find('/'));
    if (contains(host, awsDot)) {
      // o.endpoint stays empty for AWS hosts, so S3Api derives the host from the region.
      region = parseRegion(host);
    } else {
      o.endpoint = host;
    }
  } else {
    size_t dot = host.find('.');
    if (dot == std::string::npos) {
      bucket = host;
      // This is a network call, so building a store from a bare bucket name can fail or take time.
      auto r = autoS3Region(bucket, accessKey, secretKey);
      if (!r.ok()) return Errorf(r.status().code(), "can't guess your region for bucket {}: {}", bucket, r.status().message());
      region = r.value();
    } else if (!contains(host, awsDot)) {
      bucket = host.substr(0, dot);
      o.endpoint = host.substr(dot + 1);
      region = oracleRegion(o.endpoint);
    } else if (contains(host, ".vpce" + awsDot)) {
      bucket = host.substr(0, dot);
      o.endpoint = host.substr(dot + 1);
      std::string before = host.substr(0, host.find(".vpce" + awsDot));
      region = before.substr(before.rfind('.') + 1);
    } else {
      // Splitting at ".s3" rather than at the first dot keeps dotted bucket names whole:
      // "my.data.s3.eu-west-1.amazonaws.com" gives "my.data" and "eu-west-1".
      size_t s3 = host.find(".s3");
      if (s3 == std::string::npos) {
        return Errorf(Code::kInvalid, "Invalid endpoint {}: {} is not an S3 host name", endpoint, host);
      }
      bucket = host.substr(0, s3);
      region = parseRegion("s3" + host.substr(s3 + 3));
    }
  }
  if (bucket.empty()) return Errorf(Code::kInvalid, "Invalid endpoint {}: no bucket name", endpoint);
  // Signing needs some region, even for services that have none, so the environment and then
  // us-east-1 fill the gap.
  if (region.empty()) region = envOr("AWS_REGION");
  if (region.empty()) region = envOr("AWS_DEFAULT_REGION");
  if (region.empty()) region = "us-east-1";
  o.region = region;
  o.useTLS = u->scheme == "https";
  o.credentials = credentialsFor(accessKey, secretKey, token);
  // A custom endpoint gets the bucket in the path, so the service needs no host name per bucket.
  o.pathStyle = !o.endpoint.empty();
  o.transport = SharedHttpClient();
  return StoragePtr(std::make_shared<s3client>(bucket, std::make_shared<S3Api>(std::move(o))));
}

s3client::s3client(std::string bucket, std::shared_ptr<S3Api> api) : bucket_(std::move(bucket)), s3_(std::move(api)) {}

std::string s3client::String() const { return fmt::format("s3://{}/", bucket_); }

Limits s3client::GetLimits() const {
  return Limits{true, true, kS3MinPartSize, int64_t{5} << 30, kS3MaxPartCount};
}

Status s3client::Create() {
  // A one-key listing that succeeds shows that the bucket exists and can be read, so no create
  // request is sent.
  if (s3_->ListObjects(bucket_, "", "", "", 1).ok()) return Status();
  Status s = s3_->CreateBucket(bucket_);
  // Another client may have created the bucket since the listing, which counts as success.
  if (!s.ok() && isExists(s)) return Status();
  return s;
}

Result<ObjectPtr> s3client::Head(const std::string& key) {
  auto r = s3_->HeadObject(bucket_, key);
  if (!r.ok()) {
    if (r.status().code() == Code::kNotExist) return ErrNotExist();
    return r.status();
  }
  bool dir = !key.empty() && key.back() == '/';
  return ObjectPtr(std::make_shared<obj>(key, r->size, r->mtime, dir));
}

Result<Body> s3client::Get(const std::string& key, int64_t off, int64_t limit) {
  std::string range;
  if (off > 0 || limit > 0) {
    // Both ends of an HTTP range are inclusive, hence the -1: off 100 with limit 50 asks for
    // "bytes=100-149", and without a limit for "bytes=100-".
    range = limit > 0 ? fmt::format("bytes={}-{}", off, off + limit - 1) : fmt::format("bytes={}-", off);
  }
  auto r = s3_->GetObject(bucket_, key, range);
  if (!r.ok()) return r.status();
  ObjectReply& reply = r.value();
  if (!range.empty()) {
    if (reply.status == 200) {
      // The server ignored the range; cut the whole body down to it.
      return Body(std::make_unique<RangeFixReader>(std::move(reply.body), off, limit > 0 ? limit : -1));
    }
    std::string cr = HeaderValue(reply.headers, "Content-Range");
    // -1 matches no requested offset, so a reply without a usable Content-Range is refused. For
    // "bytes 100-149/1000" atoll starts after "bytes " and stops at the dash, giving 100.
    long long start = -1;
    if (cr.rfind("bytes ", 0) == 0) start = std::atoll(cr.c_str() + 6);
    if (start != off) {
      (void)reply.body->Close();
      return Errorf(Code::kInvalid, "GetObject: reply for {} starts at {:?}, not at byte {}", range,
                    utils::EscapeControl(cr), off);
    }
    return std::move(reply.body);
  }
  std::string crc = HeaderValue(reply.headers, "x-amz-meta-crc32c");
  // The stored checksum covers the whole object, so a partial read cannot be checked against it.
  if (off == 0 && limit <= 0) return verifyChecksum(std::move(reply.body), crc);
  return std::move(reply.body);
}

Status s3client::Put(const std::string& key, Reader& in) {
  Reader* body = &in;
  // Declared at function level because body may point to it until PutObject returns.
  BytesReader held;
  // The body is read once for the checksum and again for sending, and S3Api::Do rewinds it before
  // a retry. One that cannot seek or does not know its length is therefore held in memory.
  if (!in.Seekable() || in.Remaining() < 0) {
    auto all = ReadAll(in, static_cast<size_t>(kMaxSinglePut));
    if (!all.ok()) return all.status();
    held = BytesReader(std::move(all.value()));
    body = &held;
  }
  // The whole body is sent, from its start, whatever was read of it before.
  VELK_RETURN_IF_ERROR(body->Seek(0));
  auto crc = generateChecksum(*body);  // rewinds it again after reading
  if (!crc.ok()) return crc.status();
  // Taken after the rewind, so it is the length of the whole body.
  int64_t len = body->Remaining();
  Headers h;
  h.emplace_back("Content-Type", utils::GuessMimeType(key));
  // Get looks for the checksum under this same metadata name, so the two must change together.
  if (!crc->empty()) h.emplace_back("X-Amz-Meta-Crc32c", crc.value());
  auto r = s3_->PutObject(bucket_, key, *body, len, WithCustomHeaders(std::move(h)));
  return r.status();
}

Status s3client::Delete(const std::string& key) {
  Status s = s3_->DeleteObject(bucket_, key);
  // Deleting a key that is already gone counts as success, which makes Delete repeatable.
  if (!s.ok() && contains(s.message(), "NoSuchKey")) return Status();
  return s;
}

Result<std::vector<ObjectPtr>> s3client::List(const std::string& prefix, const std::string& marker,
                                              const std::string& delimiter, int64_t limit) {
  auto page = s3_->ListObjects(bucket_, prefix, marker, delimiter, limit);
  if (!page.ok()) return page.status();
  // An empty page ends the caller's paging, so one that says more follows
  // must not be returned: go on from the service's next marker, and without
  // one (or one that does not move) there is nothing to go on from.
  for (std::string at = marker; page->isTruncated && page->contents.empty() && page->commonPrefixes.empty();) {
    // Each new marker must be greater than the last, so the loop cannot ask for the same page
    // twice.
    if (page->nextMarker.empty() || page->nextMarker <= at) {
      return Errorf(Code::kRemote,
                    "ListObjects: an empty page that says more keys follow, without a marker to go on "
                    "from (prefix: {}, marker: {})",
                    prefix, at);
    }
    at = page->nextMarker;
    page = s3_->ListObjects(bucket_, prefix, at, delimiter, limit);
    if (!page.ok()) return page.status();
  }
  std::vector<ObjectPtr> out;
  out.reserve(page->contents.size() + page->commonPrefixes.size());
  const std::string* prev = nullptr;
  for (const auto& c : page->contents) {
    // A key shorter than the prefix fails the comparison too. A key equal to the marker is let
    // through.
    bool bad = c.key.compare(0, prefix.size(), prefix) != 0 || c.key < marker;
    // A page out of byte order would make the engine's merge misjudge what
    // exists on either side.
    if (!bad && prev && !(*prev < c.key)) bad = true;
    if (bad) {
      return Errorf(Code::kInvalid, "found invalid key {} from List, prefix: {}, marker: {}",
                    utils::EscapeControl(c.key), prefix, marker);
    }
    prev = &c.key;
    bool dir = !c.key.empty() && c.key.back() == '/';
    out.push_back(std::make_shared<obj>(c.key, c.size, c.mtime, dir));
  }
  if (!delimiter.empty()) {
    for (const auto& p : page->commonPrefixes) {
      out.push_back(std::make_shared<obj>(p, 0, Time{}, true));
    }
    // Keys and common prefixes arrive as two separate lists. Sorting restores one order: "a", "c"
    // and the prefix "b/" become "a", "b/", "c".
    std::sort(out.begin(), out.end(), [](const ObjectPtr& a, const ObjectPtr& b) { return a->Key() < b->Key(); });
  }
  return out;
}

Result<ListStream> s3client::ListAll(const std::string&, const std::string&) { return ErrNotSupported(); }

Result<std::shared_ptr<MultipartUpload>> s3client::CreateMultipartUpload(const std::string& key) {
  auto id = s3_->CreateMultipartUpload(bucket_, key, WithCustomHeaders({}));
  if (!id.ok()) return id.status();
  auto mu = std::make_shared<MultipartUpload>();
  mu->MinPartSize = kS3MinPartSize;
  mu->MaxCount = kS3MaxPartCount;
  mu->UploadID = id.value();
  return mu;
}

Result<std::shared_ptr<Part>> s3client::UploadPart(const std::string& key, const std::string& uploadID, int num,
                                                   std::span<const char> body) {
  auto etag = s3_->UploadPart(bucket_, key, uploadID, num, body);
  if (!etag.ok()) return etag.status();
  auto p = std::make_shared<Part>();
  p->Num = num;
  // The caller must keep the ETag, as CompleteUpload sends it back to name the part.
  p->ETag = etag.value();
  return p;
}

void s3client::AbortUpload(const std::string& key, const std::string& uploadID) {
  (void)s3_->AbortMultipartUpload(bucket_, key, uploadID);
}

Status s3client::CompleteUpload(const std::string& key, const std::string& uploadID,
                                const std::vector<std::shared_ptr<Part>>& parts) {
  std::vector<CompletedPart> list;
  list.reserve(parts.size());
  // Parts go out in the order given, and S3 expects ascending part numbers, so the caller has to
  // pass them sorted. A null entry stops the completion before any request is sent.
  for (const auto& p : parts) {
    if (!p) return Status(Code::kInvalid, "CompleteUpload: a part is missing");
    list.push_back(CompletedPart{p->Num, p->ETag});
  }
  return s3_->CompleteMultipartUpload(bucket_, key, uploadID, list, WithCustomHeaders({}));
}

Result<UploadList> s3client::ListUploads(const std::string& marker) {
  auto page = s3_->ListMultipartUploads(bucket_, marker);
  if (!page.ok()) return page.status();
  UploadList out;
  for (const auto& u : page->uploads) {
    auto pp = std::make_shared<PendingPart>();
    pp->Key = u.key;
    pp->UploadID = u.uploadId;
    pp->Created = u.initiated;
    out.uploads.push_back(pp);
  }
  // Passing this value back as marker asks for the following page.
  out.nextMarker = page->nextKeyMarker;
  return out;
}

Status s3client::Copy(const std::string& dst, const std::string& src) {
  return s3_->CopyObject(bucket_, dst, src, WithCustomHeaders({}));
}

// Has to run before CreateStorage is asked for "s3"; until then the scheme is reported as invalid.
void registerS3() { Register("s3", newS3); }

}  // namespace velk::object
