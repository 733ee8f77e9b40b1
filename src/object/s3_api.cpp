// S3 requests: addressing, signing, retries, error replies and operations.
#include "object/s3_api.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include <pugixml.hpp>

#include "utils/log.h"
#include "utils/retry.h"

namespace velk::object {

namespace {

// Turns storage operations into signed S3 REST requests and their replies into results or errors.
// Each operation fills an S3Call and hands it to Do, which runs attempt until it succeeds, fails
// for good or uses up its tries. attempt fetches credentials, works out the address, signs and
// sends, and replyError turns a status of 300 or above into a Status and a ServiceError. After a
// success the operation owns the reply: it reads the XML, passes the body on or calls cleanup.
const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A seekable body over bytes owned by the caller (part uploads).
class SpanReader final : public Reader {
 public:
  explicit SpanReader(std::span<const char> d) : d_(d) {}
  Result<size_t> Read(char* p, size_t n) override {
    // pos_ never passes the size, since Read advances by k at most and Seek refuses larger
    // offsets, so the subtraction cannot wrap. At the end k is 0, which signals the end of the
    // body.
    size_t k = std::min(n, d_.size() - pos_);
    if (k) std::memcpy(p, d_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  bool Seekable() const override { return true; }
  Status Seek(int64_t off) override {
    // The sign is tested before the cast, which would turn a negative offset into a huge one. An
    // offset equal to the size is valid and leaves nothing to read.
    if (off < 0 || static_cast<size_t>(off) > d_.size()) return Status(Code::kInvalid, "seek: invalid offset");
    pos_ = static_cast<size_t>(off);
    return Status();
  }
  int64_t Remaining() const override { return static_cast<int64_t>(d_.size() - pos_); }

 private:
  std::span<const char> d_;
  size_t pos_ = 0;
};

// Bucket names that can stand in a host name.
bool dnsCompatible(const std::string& b) {
  // A host name label holds at most 63 characters. Names that fail these tests, such as ones with
  // capitals or underscores, are put in the path by Address.
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return b.front() != '-' && b.front() != '.' && b.back() != '-' && b.back() != '.' &&
         b.find("..") == std::string::npos;
}

// Reads at most `cap` bytes of a body; the rest is left unread.
Result<std::string> readCapped(Reader& r, size_t cap) {
  std::string out;
  char buf[16384];
  while (out.size() < cap) {
    // The request shrinks as the cap nears: with a cap of 20000, a full first read of 16384 bytes
    // leaves at most 3616 for the next.
    auto n = r.Read(buf, std::min(sizeof(buf), cap - out.size()));
    if (!n.ok()) return n.status();
    if (n.value() == 0) break;
    out.append(buf, n.value());
  }
  return out;
}

// Reads a whole XML reply, refusing one above kMaxXmlReply.
Result<std::string> readXml(HttpResponse& resp, const std::string& op) {
  // The result is checked only after the body has been closed, so the body is released on failure
  // as well.
  auto s = ReadAll(*resp.body, kMaxXmlReply);
  (void)resp.body->Close();
  if (!s.ok()) return Wrapf(s.status(), "{}: reading the reply: {}", op, s.status().message());
  return s;
}

// A 200 reply of CompleteMultipartUpload or CopyObject may still carry an
// error document: the service reports failures found after it started
// answering that way.
Status checkEmbeddedError(const std::string& op, const std::string& xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) {
    return Errorf(Code::kInvalid, "{}: invalid reply: not an XML document", op);
  }
  // The view points into doc, so it must not be used after doc is gone.
  std::string_view root = doc.document_element().name();
  if (root == "Error") {
    auto e = ParseErrorReply(200, xml);
    // This is found after Do has returned, so such a failure is reported and not retried.
    return Errorf(Code::kRemote, "{}: {}: {} (status code: 200, request id: {})", op, e->code, e->message,
                  e->requestId);
  }
  return Status();
}

S3Call newCall(const char* op, const char* method, const std::string& bucket, const std::string& key) {
  S3Call c;
  c.op = op;
  c.method = method;
  c.bucket = bucket;
  c.key = key;
  return c;
}

bool retryableCode(const std::string& code) {
  // These codes are retried whatever the HTTP status. RequestTimeout, for one, comes with status
  // 400, which the test for 5xx in attempt would miss, and RequestTimeTooSkewed can pass next time
  // because each attempt signs with a new time.
  return code == "SlowDown" || code == "RequestTimeout" || code == "InternalError" ||
         code == "ServiceUnavailable" || code == "Throttling" || code == "RequestTimeTooSkewed";
}

}  // namespace

std::string EscapeKey(const std::string& key) { return EscapeStrict(key, true); }

std::string AwsEndpointFor(const std::string& region) {
  // An empty region means the global host, as us-east-1 does.
  if (region.empty() || region == "us-east-1") return "s3.amazonaws.com";
  // China has its own domain: "cn-north-1" gives "s3.cn-north-1.amazonaws.com.cn".
  if (region.rfind("cn-", 0) == 0) return "s3." + region + ".amazonaws.com.cn";
  return "s3." + region + ".amazonaws.com";
}

// The signer takes the region from opts_ because opts has been moved from by then. This relies on
// opts_ being declared before signer_, as members are initialized in order of declaration.
S3Api::S3Api(S3Options opts) : opts_(std::move(opts)), signer_(opts_.region, "s3") {
  if (!opts_.transport) opts_.transport = SharedHttpClient();
  if (!opts_.credentials) opts_.credentials = DefaultCredentialChain();
  // With no attempts allowed, Do would skip its loop and return a default Status without having
  // sent anything.
  if (opts_.maxAttempts < 1) opts_.maxAttempts = 1;
}

void S3Api::Address(const std::string& bucket, const std::string& key, std::string* host, std::string* path) const {
  // For bucket "logs" and key "a" in eu-west-1, the virtual host form is
  // "logs.s3.eu-west-1.amazonaws.com" with path "/a", and the path form is
  // "s3.eu-west-1.amazonaws.com" with path "/logs/a". A bucket "my.data" uses the path form under
  // TLS and may use the other over plain HTTP.
  std::string base = opts_.endpoint.empty() ? AwsEndpointFor(opts_.region) : opts_.endpoint;
  // Dotted bucket names do not match the service's wildcard certificate.
  bool virtualHost = !opts_.pathStyle && !bucket.empty() && dnsCompatible(bucket) &&
                     !(opts_.useTLS && bucket.find('.') != std::string::npos);
  if (virtualHost) {
    *host = bucket + "." + base;
    *path = "/" + EscapeKey(key);
  } else {
    *host = base;
    *path = bucket.empty() ? "/" : "/" + EscapeStrict(bucket);
    if (!key.empty()) *path += "/" + EscapeKey(key);
  }
}

Status S3Api::replyError(const S3Call& call, HttpResponse& resp, ServiceError* err) {
  std::string body;
  if (resp.body) {
    // The size of an error reply is up to the server, so the read is capped. If it fails, body
    // stays empty and the error is built from the status alone, as for a HEAD reply, which has no
    // body.
    auto b = readCapped(*resp.body, kMaxErrorReply);
    if (b.ok()) body = std::move(b.value());
    (void)resp.body->Close();
  }
  auto e = ParseErrorReply(resp.status, body);
  ServiceError se = e.value();
  if (err) *err = se;
  Code code = Code::kRemote;
  // Just these codes mean a missing object. A 404 with NoSuchBucket stays kRemote, so that a
  // missing bucket is not taken for a missing key.
  if (resp.status == 404 && (se.code == "NoSuchKey" || se.code == "NotFound")) code = Code::kNotExist;
  if (resp.status == 403) code = Code::kAuth;
  // The code must stay in the message: isExists and s3client::Delete recognize errors by searching
  // the text for it.
  std::string msg = se.message.empty() ? se.code : se.code + ": " + se.message;
  return Errorf(code, "{}: {} (status code: {}, request id: {})", call.op, msg, se.status,
                se.requestId);
}

Result<HttpResponse> S3Api::attempt(S3Call& call, ServiceError* err, bool* retryable) {
  *retryable = false;
  // Credentials are fetched for each attempt, so a retry can pick up renewed ones. A failure here
  // is returned with retryable still false.
  auto creds = opts_.credentials->Retrieve();
  if (!creds.ok()) return Wrapf(creds.status(), "{}: {}", call.op, creds.status().message());
  std::string host, path;
  Address(call.bucket, call.key, &host, &path);
  // The same encoded text goes into the URL and into the signature; if the two differed, the
  // service would reject the request.
  std::string query = EncodeQuery(call.query);
  HttpRequest req;
  req.method = call.method;
  req.url = (opts_.useTLS ? "https://" : "http://") + host + path + (query.empty() ? "" : "?" + query);
  req.body = call.body;
  req.contentLength = call.body ? call.contentLength : 0;
  req.headers.reserve(call.headers.size() + 6);
  // Signature Version 4 requires the host to be signed, so the header is in the list before Sign
  // runs.
  req.headers.emplace_back("Host", host);
  // An empty payloadHash means that the request has no body, so calls with a body must set either
  // the hash or unsignedPayload.
  std::string hash = call.unsignedPayload ? "UNSIGNED-PAYLOAD"
                                          : (call.payloadHash.empty() ? kEmptySha256 : call.payloadHash);
  // The header has to carry the same value that Sign receives below. Anonymous requests go without
  // it.
  if (!creds->anonymous) req.headers.emplace_back("X-Amz-Content-Sha256", hash);
  for (const auto& h : call.headers) req.headers.push_back(h);
  // Signing comes after the other headers are in place, and with the current time, so every retry
  // is signed anew.
  signer_.Sign(req.method, path, query, req.headers, hash, creds.value(), std::chrono::system_clock::now());

  auto r = opts_.transport->Send(req);
  // No service reply exists in this case, so err is left untouched; autoS3Region relies on that to
  // tell an unreachable endpoint from a refusal.
  if (!r.ok()) {
    // A request body that failed to read is the caller's fault, not the network's.
    *retryable = (r.status().code() == Code::kNetwork || r.status().code() == Code::kTimeout);
    return r.status();
  }
  HttpResponse& resp = r.value();
  // Redirects are errors too: S3 answers 301 or 307 to a bucket asked at
  // another region's endpoint, and nothing was done then.
  if (resp.status >= 300) {
    ServiceError se;
    Status st = replyError(call, resp, &se);
    if (err) *err = se;
    *retryable = resp.status >= 500 || resp.status == 429 || retryableCode(se.code);
    return st;
  }
  return r;
}

Result<HttpResponse> S3Api::Do(S3Call& call, ServiceError* err) {
  Status last;
  for (int i = 0; i < opts_.maxAttempts; ++i) {
    if (i > 0) {
      // The first attempt sends the body from where it stands; just retries rewind it. If that is
      // impossible, the caller gets the earlier request error and not the seek error.
      if (call.body) {
        // A body that cannot be rewound is never sent a second time.
        if (!call.body->Seekable()) return last;
        Status s = call.body->Seek(0);
        if (!s.ok()) return last;
      }
      // The wait grows fourfold each time: retryBase times 1, 4 and 16 before the second, third
      // and fourth attempts.
      utils::SleepFor(opts_.retryBase * (1 << (2 * (i - 1))));
      LOG_DEBUG("Retrying {} of {} after: {}", call.op, call.key, last.message());
    }
    bool retryable = false;
    auto r = attempt(call, err, &retryable);
    if (r.ok()) return r;
    last = r.status();
    if (!retryable) return last;
  }
  return last;
}

Result<ObjectInfo> S3Api::HeadObject(const std::string& bucket, const std::string& key) {
  S3Call c = newCall("HeadObject", "HEAD", bucket, key);
  auto r = Do(c);
  if (!r.ok()) return r.status();
  // The headers are read after cleanup here, and in PutObject and UploadPart, so cleanup has to
  // leave them intact.
  cleanup(&r.value());
  ObjectInfo oi;
  oi.key = key;
  std::string len = r->Header("Content-Length");
  char* end = nullptr;
  long long n = std::strtoll(len.c_str(), &end, 10);
  // The whole value must be a number: without the test of *end, "12x" would pass as a size of 12.
  if (len.empty() || *end != 0 || n < 0) {
    return Errorf(Code::kInvalid, "HeadObject: invalid reply: Content-Length {:?}", utils::EscapeControl(len));
  }
  oi.size = n;
  std::string lm = r->Header("Last-Modified");
  // A missing Last-Modified is tolerated and leaves mtime at its default, while an unreadable one
  // fails the call.
  if (!lm.empty()) {
    auto t = ParseHTTPTime(lm);
    if (!t.ok()) return Wrapf(t.status(), "HeadObject: invalid reply: Last-Modified: {}", t.status().message());
    oi.mtime = t.value();
  }
  oi.etag = r->Header("ETag");
  return oi;
}

Result<ObjectReply> S3Api::GetObject(const std::string& bucket, const std::string& key, const std::string& range,
                                     ServiceError* err) {
  S3Call c = newCall("GetObject", "GET", bucket, key);
  if (!range.empty()) c.headers.emplace_back("Range", range);
  auto r = Do(c, err);
  if (!r.ok()) return r.status();
  ObjectReply out;
  out.status = r->status;
  out.headers = std::move(r->headers);
  // The body is handed over unread, so whoever receives the reply has to read and close it.
  out.body = std::move(r->body);
  // Do lets through every status below 300, but just 200 and 206 carry object data. Callers look
  // at the status to see whether their range was honoured.
  if (out.status != 200 && out.status != 206) {
    cleanup(&r.value());
    (void)out.body->Close();
    return Errorf(Code::kRemote, "GetObject: unexpected status {}", out.status);
  }
  return out;
}

Result<std::string> S3Api::PutObject(const std::string& bucket, const std::string& key, Reader& body, int64_t len,
                                     const Headers& headers) {
  S3Call c = newCall("PutObject", "PUT", bucket, key);
  c.headers = headers;
  // The body is borrowed for the length of the call. It must stand at its start with len bytes
  // left, since Do does not rewind it before the first attempt.
  c.body = &body;
  c.contentLength = len;
  // Hashing the payload would mean reading the body an extra time before sending it.
  c.unsignedPayload = true;
  auto r = Do(c);
  if (!r.ok()) return r.status();
  cleanup(&r.value());
  return r->Header("ETag");
}

Status S3Api::DeleteObject(const std::string& bucket, const std::string& key) {
  S3Call c = newCall("DeleteObject", "DELETE", bucket, key);
  auto r = Do(c);
  if (!r.ok()) return r.status();
  cleanup(&r.value());
  return Status();
}

Result<ListPage> S3Api::ListObjects(const std::string& bucket, const std::string& prefix, const std::string& marker,
                                    const std::string& delimiter, int64_t maxKeys) {
  S3Call c = newCall("ListObjects", "GET", bucket, "");
  // Keys may contain characters that XML 1.0 cannot represent, so the service is asked to
  // URL-encode them in its reply.
  c.query.emplace_back("encoding-type", "url");
  if (!prefix.empty()) c.query.emplace_back("prefix", prefix);
  if (!marker.empty()) c.query.emplace_back("marker", marker);
  if (!delimiter.empty()) c.query.emplace_back("delimiter", delimiter);
  // Zero or less leaves the page size to the service.
  if (maxKeys > 0) c.query.emplace_back("max-keys", std::to_string(maxKeys));
  auto r = Do(c);
  if (!r.ok()) return r.status();
  auto xml = readXml(r.value(), c.op);
  if (!xml.ok()) return xml.status();
  return ParseListObjects(xml.value());
}

Status S3Api::CreateBucket(const std::string& bucket) {
  S3Call c = newCall("CreateBucket", "PUT", bucket, "");
  std::string xml;
  // Declared outside the block below because c.body still points to it when Do runs.
  BytesReader body;
  // S3 takes a request without a location constraint to mean us-east-1, so that region sends no
  // body at all.
  if (opts_.region != "us-east-1" && !opts_.region.empty()) {
    pugi::xml_document doc;
    auto root = doc.append_child("CreateBucketConfiguration");
    root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
    root.append_child("LocationConstraint").text() = opts_.region.c_str();
    std::ostringstream os;
    doc.save(os, "", pugi::format_raw | pugi::format_no_declaration);
    xml = os.str();
    body = BytesReader(xml);
    c.body = &body;
    c.contentLength = static_cast<int64_t>(xml.size());
    // The hash covers exactly the bytes in body, so xml must not change between here and the
    // request.
    c.payloadHash = Sha256Hex(xml);
  }
  auto r = Do(c);
  if (!r.ok()) return r.status();
  cleanup(&r.value());
  return Status();
}

Result<std::string> S3Api::GetBucketLocation(const std::string& bucket, ServiceError* err) {
  S3Call c = newCall("GetBucketLocation", "GET", bucket, "");
  // The parameter has no value; its name alone makes this a question about location instead of an
  // object listing.
  c.query.emplace_back("location", "");
  // err lets autoS3Region tell rejected credentials, which are worth another region, from a final
  // answer.
  auto r = Do(c, err);
  if (!r.ok()) return r.status();
  auto xml = readXml(r.value(), c.op);
  if (!xml.ok()) return xml.status();
  return ParseLocation(xml.value());
}

Result<std::string> S3Api::CreateMultipartUpload(const std::string& bucket, const std::string& key,
                                                 const Headers& headers) {
  S3Call c = newCall("CreateMultipartUpload", "POST", bucket, key);
  c.headers = headers;
  c.query.emplace_back("uploads", "");
  auto r = Do(c);
  if (!r.ok()) return r.status();
  auto xml = readXml(r.value(), c.op);
  if (!xml.ok()) return xml.status();
  pugi::xml_document doc;
  if (!doc.load_buffer(xml->data(), xml->size())) {
    return Status(Code::kInvalid, "CreateMultipartUpload: invalid reply: not an XML document");
  }
  // pugixml returns empty nodes for missing children, so a wrong root, a missing UploadId and an
  // empty one all end in the test below.
  std::string id = doc.child("InitiateMultipartUploadResult").child("UploadId").text().as_string();
  if (id.empty()) return Status(Code::kInvalid, "CreateMultipartUpload: invalid reply: no UploadId");
  return id;
}

Result<std::string> S3Api::UploadPart(const std::string& bucket, const std::string& key, const std::string& uploadId,
                                      int number, std::span<const char> data) {
  // Reads straight from the caller's bytes without a copy, and can be rewound, so a failed part
  // may be sent again.
  SpanReader body(data);
  S3Call c = newCall("UploadPart", "PUT", bucket, key);
  c.body = &body;
  c.contentLength = static_cast<int64_t>(data.size());
  c.unsignedPayload = true;
  c.query.emplace_back("partNumber", std::to_string(number));
  c.query.emplace_back("uploadId", uploadId);
  auto r = Do(c);
  if (!r.ok()) return r.status();
  cleanup(&r.value());
  std::string etag = r->Header("ETag");
  // An ETag is demanded here, unlike in PutObject, because the upload cannot be completed without
  // the ETag of each part.
  if (etag.empty()) return Status(Code::kInvalid, "UploadPart: invalid reply: no ETag");
  return etag;
}

Status S3Api::CompleteMultipartUpload(const std::string& bucket, const std::string& key, const std::string& uploadId,
                                      const std::vector<CompletedPart>& parts, const Headers& headers) {
  pugi::xml_document doc;
  auto root = doc.append_child("CompleteMultipartUpload");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  // The parts are written in the order received and are not sorted here.
  for (const auto& p : parts) {
    auto n = root.append_child("Part");
    n.append_child("ETag").text() = p.etag.c_str();
    n.append_child("PartNumber").text() = p.number;
  }
  std::ostringstream os;
  doc.save(os, "", pugi::format_raw | pugi::format_no_declaration);
  std::string xml = os.str();
  BytesReader body(xml);
  S3Call c = newCall("CompleteMultipartUpload", "POST", bucket, key);
  c.headers = headers;
  c.body = &body;
  c.contentLength = static_cast<int64_t>(xml.size());
  // This body is small and already in memory, so it is signed with its real hash, unlike object
  // data.
  c.payloadHash = Sha256Hex(xml);
  c.query.emplace_back("uploadId", uploadId);
  auto r = Do(c);
  if (!r.ok()) return r.status();
  auto reply = readXml(r.value(), c.op);
  if (!reply.ok()) return reply.status();
  return checkEmbeddedError(c.op, reply.value());
}

Status S3Api::AbortMultipartUpload(const std::string& bucket, const std::string& key, const std::string& uploadId) {
  S3Call c = newCall("AbortMultipartUpload", "DELETE", bucket, key);
  c.query.emplace_back("uploadId", uploadId);
  auto r = Do(c);
  if (!r.ok()) return r.status();
  cleanup(&r.value());
  return Status();
}

Result<UploadsPage> S3Api::ListMultipartUploads(const std::string& bucket, const std::string& keyMarker) {
  S3Call c = newCall("ListMultipartUploads", "GET", bucket, "");
  c.query.emplace_back("uploads", "");
  c.query.emplace_back("encoding-type", "url");
  // An empty marker is left out, which starts the listing at the first upload.
  if (!keyMarker.empty()) c.query.emplace_back("key-marker", keyMarker);
  auto r = Do(c);
  if (!r.ok()) return r.status();
  auto xml = readXml(r.value(), c.op);
  if (!xml.ok()) return xml.status();
  return ParseListUploads(xml.value());
}

Status S3Api::CopyObject(const std::string& bucket, const std::string& dstKey, const std::string& srcKey,
                         const Headers& headers) {
  S3Call c = newCall("CopyObject", "PUT", bucket, dstKey);
  c.headers = headers;
  // The source travels in a header and the request has no body. Bucket and key are escaped
  // separately so the slash between them stays literal: "logs" and "a" give "/logs/a". Being in
  // c.headers, it is part of what attempt passes to Sign.
  c.headers.emplace_back("X-Amz-Copy-Source", "/" + EscapeStrict(bucket) + "/" + EscapeKey(srcKey));
  auto r = Do(c);
  if (!r.ok()) return r.status();
  auto reply = readXml(r.value(), c.op);
  if (!reply.ok()) return reply.status();
  return checkEmbeddedError(c.op, reply.value());
}

}  // namespace velk::object
