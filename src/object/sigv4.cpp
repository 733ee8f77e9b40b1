// AWS Signature Version 4.
#include "object/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

namespace velk::object {

namespace {

// Digits are lowercase, as the signature format requires: byte 0xAF gives "af".
std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = d[p[i] >> 4];
    out[2 * i + 1] = d[p[i] & 15];
  }
  return out;
}

// Returns the 32 raw bytes, not hex, because signingKey feeds each result in as the next key.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 may
  // have.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trims and folds runs of spaces into one, as the canonical form wants.
std::string canonicalValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    // A space is written only once another character follows and something precedes it, which
    // drops blanks at both ends: "  a   b " becomes "a b".
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Expects a lowercase name. The headers listed here stay out of the signature, so they may be
// added or changed after signing.
bool unsignedHeader(const std::string& lname) {
  return lname == "authorization" || lname == "user-agent" || lname == "expect" ||
         lname == "x-amzn-trace-id" || lname == "content-length";
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

// The time in UTC as YYYYMMDDTHHMMSSZ. Sign relies on the first eight characters being the day.
std::string AmzDate(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

SigV4Signer::SigV4Signer(std::string region, std::string service)
    : region_(std::move(region)), service_(std::move(service)) {}

// Path and query enter exactly as given, so the caller must pass them already encoded, with the
// query in canonical order.
std::string SigV4Signer::CanonicalRequest(const std::string& method, const std::string& path,
                                          const std::string& canonicalQuery, const Headers& headers,
                                          const std::string& payloadHash, std::string* signedHeaders) {
  std::vector<std::pair<std::string, std::string>> hs;
  hs.reserve(headers.size());
  for (const auto& [k, v] : headers) {
    std::string lk = lower(k);
    if (unsignedHeader(lk)) continue;
    hs.emplace_back(std::move(lk), canonicalValue(v));
  }
  // Sorting puts repeated names side by side, which the join below depends on. Being stable, it
  // keeps their values in request order.
  std::stable_sort(hs.begin(), hs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonHeaders, names;
  for (size_t i = 0; i < hs.size(); ++i) {
    if (i > 0 && hs[i].first == hs[i - 1].first) {
      // The comma replaces the newline that ended the previous value: "x-a:1" followed by a second
      // value 2 becomes "x-a:1,2". The name is listed once.
      canonHeaders.back() = ',';  // repeated header: values joined by ","
      canonHeaders += hs[i].second + "\n";
      continue;
    }
    if (!names.empty()) names.push_back(';');
    names += hs[i].first;
    canonHeaders += hs[i].first + ":" + hs[i].second + "\n";
  }
  if (signedHeaders) *signedHeaders = names;
  std::string out;
  out.reserve(method.size() + path.size() + canonicalQuery.size() + canonHeaders.size() + names.size() + 80);
  out += method;
  out += '\n';
  out += path.empty() ? "/" : path;
  out += '\n';
  out += canonicalQuery;
  out += '\n';
  out += canonHeaders;
  // Each header line already ends in a newline, so this one produces the blank line that separates
  // the headers from the list of names.
  out += '\n';
  out += names;
  out += '\n';
  out += payloadHash;
  return out;
}

std::string SigV4Signer::StringToSign(const std::string& amzDate, const std::string& canonicalRequest) const {
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}/{}/{}/aws4_request\n{}", amzDate, amzDate.substr(0, 8),
                     region_, service_, Sha256Hex(canonicalRequest));
}

// Chains HMACs over day, region, service and a fixed ending. Region and service are set at
// construction, so the secret and the day identify a cached key. The mutex guards the three cache
// fields, which change even though the method is const.
std::string SigV4Signer::signingKey(const std::string& secret, const std::string& day) const {
  std::lock_guard<std::mutex> lock(mu_);
  // There is a single cache entry; another day or secret replaces it.
  if (day == cacheDay_ && secret == cacheSecret_) return cacheKey_;
  std::string k = hmac("AWS4" + secret, day);
  k = hmac(k, region_);
  k = hmac(k, service_);
  k = hmac(k, "aws4_request");
  cacheSecret_ = secret;
  cacheDay_ = day;
  cacheKey_ = k;
  return k;
}

void SigV4Signer::Sign(const std::string& method, const std::string& path, const std::string& canonicalQuery,
                       Headers& headers, const std::string& payloadHash, const Credentials& creds,
                       std::chrono::system_clock::time_point now) const {
  // Anonymous requests leave with their headers untouched, without even a date.
  if (creds.anonymous) return;
  // A date already present wins over now. The day is cut from the same string, so the header and
  // the credential scope cannot disagree.
  std::string amzDate = HeaderValue(headers, "x-amz-date");
  if (amzDate.empty()) {
    amzDate = AmzDate(now);
    headers.emplace_back("X-Amz-Date", amzDate);
  }
  // Added before the canonical request is built, so that the token is covered by the signature.
  if (!creds.sessionToken.empty()) headers.emplace_back("X-Amz-Security-Token", creds.sessionToken);
  std::string signedHeaders;
  std::string canon = CanonicalRequest(method, path, canonicalQuery, headers, payloadHash, &signedHeaders);
  std::string sts = StringToSign(amzDate, canon);
  std::string day = amzDate.substr(0, 8);
  std::string sig = hmac(signingKey(creds.secretKey, day), sts);
  // Appended last, since it contains the signature over the other headers. Changing a signed
  // header after this point invalidates the request.
  headers.emplace_back(
      "Authorization",
      fmt::format("AWS4-HMAC-SHA256 Credential={}/{}/{}/{}/aws4_request, SignedHeaders={}, Signature={}",
                  creds.accessKey, day, region_, service_, signedHeaders,
                  hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size())));
}

}  // namespace velk::object
