// Parsers of S3's XML replies and time formats. Replies that do not parse
// or lack a field the caller needs are errors with a clear text.
#include <ctime>

#include <pugixml.hpp>

#include "object/s3_api.h"
#include "utils/log.h"

namespace velk::object {

namespace {

using SysTime = std::chrono::system_clock::time_point;

// A missing child reads as an empty string, because pugixml answers lookups on absent nodes with
// null nodes. Parsers that need a field must therefore test for empty themselves.
std::string text(const pugi::xml_node& n, const char* child) { return n.child(child).text().as_string(); }

// A reply text in an error message: control characters escaped, length capped.
std::string shown(std::string_view s) {
  // The cap counts raw bytes before escaping, so the result can be longer than 512 characters. A
  // 600-byte input keeps its first 512 bytes and gets "..." appended.
  std::string out = utils::EscapeControl(s.substr(0, 512));
  if (s.size() > 512) out += "...";
  return out;
}

// Keys are decoded only when the reply declares EncodingType "url"; otherwise a literal "%" in a
// key must stay as it is. `what` names the operation in the error text.
Result<std::string> decodeIf(bool encoded, const std::string& s, const char* what) {
  if (!encoded) return s;
  auto r = Unescape(s, true);
  if (!r.ok()) return Errorf(Code::kInvalid, "invalid {} reply: bad url-encoded key {}", what, shown(s));
  return r;
}

}  // namespace

// Takes whole seconds from strptime, then adds an optional fraction by hand, since strptime has no
// conversion for one. Empty input fails at the first field.
Result<SysTime> ParseISOTime(std::string_view s) {
  struct tm tm {};
  // strptime needs a terminating NUL, which a string_view does not promise.
  std::string str(s);
  const char* end = strptime(str.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return Errorf(Code::kInvalid, "invalid time {:?}", shown(s));
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  auto t = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (*end == '.') {
    ++end;
    int64_t frac = 0, scale = 1;
    while (*end >= '0' && *end <= '9') {
      // Nine digits are the most that nanoseconds can hold. Later digits are skipped but still
      // consumed, so the check of the trailing character sees what follows the fraction.
      if (scale < 1000000000) {
        frac = frac * 10 + (*end - '0');
        scale *= 10;
      }
      ++end;
    }
    // ".25" gives frac 25 and scale 100, so 25 * 10000000 = 250000000 ns. The cast then cuts this
    // to the clock's own resolution.
    t += std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(frac * (1000000000 / scale)));
  }
  if (*end != 'Z' && *end != 0 && *end != '+' && *end != '-') {
    return Errorf(Code::kInvalid, "invalid time {:?}", shown(s));
  }
  return t;
}

// The weekday has to parse but is not compared with the date, as timegm ignores it. Text after the
// seconds, such as " GMT", is not examined.
Result<SysTime> ParseHTTPTime(std::string_view s) {
  struct tm tm {};
  std::string str(s);
  if (!strptime(str.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) {
    return Errorf(Code::kInvalid, "invalid time {:?}", shown(s));
  }
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Returns a value for every input: an empty, malformed or foreign body just leaves the code to be
// named from the HTTP status.
Result<ServiceError> ParseErrorReply(int status, std::string_view body) {
  ServiceError e;
  e.status = status;
  pugi::xml_document doc;
  if (!body.empty() && doc.load_buffer(body.data(), body.size())) {
    pugi::xml_node root = doc.document_element();
    if (std::string_view(root.name()) == "Error") {
      e.code = text(root, "Code");
      e.message = shown(text(root, "Message"));
      e.requestId = shown(text(root, "RequestId"));
      e.code = shown(e.code);
    }
  }
  // Also reached when an Error document has an empty Code; its message and request id are then
  // kept. An unlisted status such as 502 becomes "StatusCode502".
  if (e.code.empty()) {
    switch (status) {
      case 301: e.code = "MovedPermanently"; break;
      case 307: e.code = "TemporaryRedirect"; break;
      case 400: e.code = "BadRequest"; break;
      case 403: e.code = "Forbidden"; break;
      case 404: e.code = "NotFound"; break;
      case 405: e.code = "MethodNotAllowed"; break;
      case 409: e.code = "Conflict"; break;
      case 412: e.code = "PreconditionFailed"; break;
      case 416: e.code = "InvalidRange"; break;
      case 429: e.code = "TooManyRequests"; break;
      case 500: e.code = "InternalError"; break;
      case 503: e.code = "ServiceUnavailable"; break;
      default: e.code = fmt::format("StatusCode{}", status); break;
    }
  }
  return e;
}

// One bad entry fails the whole page, so a caller never takes a partial listing for a complete
// one.
Result<ListPage> ParseListObjects(std::string_view xml) {
  pugi::xml_document doc;
  auto pr = doc.load_buffer(xml.data(), xml.size());
  if (!pr) return Errorf(Code::kInvalid, "invalid ListObjects reply: {}", pr.description());
  pugi::xml_node root = doc.document_element();
  // Well-formed XML can still be another document, such as an Error reply, which would otherwise
  // read as an empty listing.
  if (std::string_view(root.name()) != "ListBucketResult") {
    return Errorf(Code::kInvalid, "invalid ListObjects reply: root element {:?}", shown(root.name()));
  }
  bool enc = text(root, "EncodingType") == "url";
  ListPage page;
  std::string trunc = text(root, "IsTruncated");
  page.isTruncated = trunc == "true";
  // An absent NextMarker is no error, even on a truncated page. It comes back empty, and the
  // caller has to find its own point to continue from.
  auto nm = decodeIf(enc, text(root, "NextMarker"), "ListObjects");
  if (!nm.ok()) return nm.status();
  page.nextMarker = nm.value();
  for (pugi::xml_node c : root.children("Contents")) {
    pugi::xml_node k = c.child("Key");
    // Only a missing Key element is refused here; an element that is present but empty passes.
    if (!k) return Status(Code::kInvalid, "invalid ListObjects reply: an entry without Key");
    auto key = decodeIf(enc, k.text().as_string(), "ListObjects");
    if (!key.ok()) return key.status();
    ObjectInfo oi;
    oi.key = std::move(key.value());
    std::string size = text(c, "Size");
    char* end = nullptr;
    long long n = std::strtoll(size.c_str(), &end, 10);
    // strtoll stops at the first non-digit, so "12x" leaves `end` on "x" and is refused. An empty
    // text needs its own test, because `end` then already points at the NUL.
    if (size.empty() || *end != 0 || n < 0) {
      return Errorf(Code::kInvalid, "invalid ListObjects reply: bad Size {:?} of {}", shown(size), shown(oi.key));
    }
    oi.size = n;
    // LastModified is required: when absent, its empty text fails to parse and ends the listing
    // with an error.
    auto t = ParseISOTime(text(c, "LastModified"));
    if (!t.ok()) return Errorf(Code::kInvalid, "invalid ListObjects reply: {} of {}", t.status().message(), shown(oi.key));
    oi.mtime = t.value();
    oi.etag = text(c, "ETag");
    page.contents.push_back(std::move(oi));
  }
  for (pugi::xml_node c : root.children("CommonPrefixes")) {
    auto p = decodeIf(enc, text(c, "Prefix"), "ListObjects");
    if (!p.ok()) return p.status();
    page.commonPrefixes.push_back(std::move(p.value()));
  }
  return page;
}

// Stricter than the object listing about names, since an upload can only be addressed with both
// key and id, but more lenient about times.
Result<UploadsPage> ParseListUploads(std::string_view xml) {
  pugi::xml_document doc;
  auto pr = doc.load_buffer(xml.data(), xml.size());
  if (!pr) return Errorf(Code::kInvalid, "invalid ListMultipartUploads reply: {}", pr.description());
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "ListMultipartUploadsResult") {
    return Errorf(Code::kInvalid, "invalid ListMultipartUploads reply: root element {:?}", shown(root.name()));
  }
  bool enc = text(root, "EncodingType") == "url";
  UploadsPage page;
  page.isTruncated = text(root, "IsTruncated") == "true";
  auto nm = decodeIf(enc, text(root, "NextKeyMarker"), "ListMultipartUploads");
  if (!nm.ok()) return nm.status();
  page.nextKeyMarker = nm.value();
  for (pugi::xml_node u : root.children("Upload")) {
    UploadInfo ui;
    auto key = decodeIf(enc, text(u, "Key"), "ListMultipartUploads");
    if (!key.ok()) return key.status();
    ui.key = key.value();
    ui.uploadId = text(u, "UploadId");
    if (ui.key.empty() || ui.uploadId.empty()) {
      return Status(Code::kInvalid, "invalid ListMultipartUploads reply: an upload without Key or UploadId");
    }
    auto t = ParseISOTime(text(u, "Initiated"));
    // A missing or unreadable Initiated leaves the default time, the clock's epoch, so such an
    // upload looks very old to code that compares ages.
    if (t.ok()) ui.initiated = t.value();
    page.uploads.push_back(std::move(ui));
  }
  return page;
}

Result<std::string> ParseLocation(std::string_view xml) {
  pugi::xml_document doc;
  auto pr = doc.load_buffer(xml.data(), xml.size());
  if (!pr) return Errorf(Code::kInvalid, "invalid GetBucketLocation reply: {}", pr.description());
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "LocationConstraint") {
    return Errorf(Code::kInvalid, "invalid GetBucketLocation reply: root element {:?}", shown(root.name()));
  }
  // An empty LocationConstraint element has no text and yields "", the form used for the default
  // region.
  std::string loc = root.text().as_string();
  // Buckets made before regions had names carry the legacy "EU".
  if (loc.empty()) return std::string("us-east-1");
  if (loc == "EU") return std::string("eu-west-1");
  return loc;
}

}  // namespace velk::object
