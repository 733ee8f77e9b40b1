// The SigV4 signer against AWS's published examples and against vectors
// computed by an independent signer (botocore's S3SigV4Auth).
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "object/sigv4.h"
#include "object/url.h"

namespace velk::object {
namespace {

std::chrono::system_clock::time_point at(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string signatureOf(const std::string& auth) { return auth.substr(auth.rfind("Signature=") + 10); }

const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Published {
  const char* name;
  const char* service;
  const char* method;
  const char* path;
  const char* query;  // canonical
  Headers headers;    // besides Host and X-Amz-Date
  const char* host;
  const char* payload;
  const char* ak;
  const char* sk;
  const char* date;   // x-amz-date
  const char* signedHeaders;
  const char* signature;
};

TEST(SigV4, PublishedExamples) {
  const char* sk3 = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const char* skv = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  const char* h44 = "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072";
  std::vector<Published> cases = {
      // The S3 documentation's examples.
      {"s3-get-object", "s3", "GET", "/test.txt", "", {{"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmpty}},
       "examplebucket.s3.amazonaws.com", kEmpty, "AKIAIOSFODNN7EXAMPLE", sk3, "20130524T000000Z",
       "host;range;x-amz-content-sha256;x-amz-date", "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3-put-object", "s3", "PUT", "/test%24file.text", "",
       {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
        {"x-amz-content-sha256", h44}},
       "examplebucket.s3.amazonaws.com", h44, "AKIAIOSFODNN7EXAMPLE", sk3, "20130524T000000Z",
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"s3-get-lifecycle", "s3", "GET", "/", "lifecycle=", {{"x-amz-content-sha256", kEmpty}},
       "examplebucket.s3.amazonaws.com", kEmpty, "AKIAIOSFODNN7EXAMPLE", sk3, "20130524T000000Z",
       "host;x-amz-content-sha256;x-amz-date", "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"s3-list-objects", "s3", "GET", "/", "max-keys=2&prefix=J", {{"x-amz-content-sha256", kEmpty}},
       "examplebucket.s3.amazonaws.com", kEmpty, "AKIAIOSFODNN7EXAMPLE", sk3, "20130524T000000Z",
       "host;x-amz-content-sha256;x-amz-date", "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      // The generic signature suite (service "service").
      {"get-vanilla", "service", "GET", "/", "", {}, "example.amazonaws.com", kEmpty, "AKIDEXAMPLE", skv,
       "20150830T123600Z", "host;x-amz-date", "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla", "service", "POST", "/", "", {}, "example.amazonaws.com", kEmpty, "AKIDEXAMPLE", skv,
       "20150830T123600Z", "host;x-amz-date", "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case", "service", "GET", "/", "Param1=value1&Param2=value2", {},
       "example.amazonaws.com", kEmpty, "AKIDEXAMPLE", skv, "20150830T123600Z", "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-empty-query-key", "service", "GET", "/", "Param1=value1", {}, "example.amazonaws.com", kEmpty,
       "AKIDEXAMPLE", skv, "20150830T123600Z", "host;x-amz-date",
       "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h = {{"Host", c.host}, {"X-Amz-Date", c.date}};
    h.insert(h.end(), c.headers.begin(), c.headers.end());
    SigV4Signer signer("us-east-1", c.service);
    signer.Sign(c.method, c.path, c.query, h, c.payload, Credentials{c.ak, c.sk, "", false},
                std::chrono::system_clock::now());
    std::string auth = HeaderValue(h, "Authorization");
    EXPECT_NE(auth.find(std::string("SignedHeaders=") + c.signedHeaders + ","), std::string::npos) << auth;
    EXPECT_EQ(signatureOf(auth), c.signature);
  }
}

struct Vector {
  const char* name;
  const char* method;
  const char* host;
  const char* path;
  const char* query;
  Headers headers;
  const char* payload;
  const char* token;
  const char* region;
  const char* authorization;
};

TEST(SigV4, MatchesBotocore) {
  std::vector<Vector> cases = {
#include "sigv4_vectors.inc"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h = {{"Host", c.host}, {"X-Amz-Content-Sha256", c.payload}};
    h.insert(h.end(), c.headers.begin(), c.headers.end());
    SigV4Signer signer(c.region, "s3");
    signer.Sign(c.method, c.path, c.query, h, c.payload,
                Credentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", c.token, false},
                at(2024, 2, 29, 23, 59, 58));
    EXPECT_EQ(HeaderValue(h, "Authorization"), c.authorization);
    EXPECT_EQ(HeaderValue(h, "X-Amz-Date"), "20240229T235958Z");
    EXPECT_EQ(HeaderValue(h, "X-Amz-Security-Token"), c.token);
  }
}

TEST(SigV4, AnonymousLeavesRequestUnsigned) {
  Headers h = {{"Host", "h"}};
  SigV4Signer("us-east-1", "s3").Sign("GET", "/", "", h, kEmpty, Credentials{"", "", "", true},
                                      std::chrono::system_clock::now());
  EXPECT_EQ(h.size(), 1u);
}

TEST(SigV4, SigningKeyCacheFollowsSecretAndDay) {
  // A cached key must never sign for another secret or another day.
  SigV4Signer s("us-east-1", "s3");
  auto sign = [&](const char* sk, std::chrono::system_clock::time_point t) {
    Headers h = {{"Host", "h"}};
    s.Sign("GET", "/", "", h, kEmpty, Credentials{"AK", sk, "", false}, t);
    return signatureOf(HeaderValue(h, "Authorization"));
  };
  auto d1 = at(2024, 1, 1, 10, 0, 0), d2 = at(2024, 1, 2, 10, 0, 0);
  std::string a = sign("one", d1);
  std::string b = sign("two", d1);
  std::string c = sign("one", d2);
  SigV4Signer fresh("us-east-1", "s3");
  Headers h = {{"Host", "h"}};
  fresh.Sign("GET", "/", "", h, kEmpty, Credentials{"AK", "two", "", false}, d1);
  EXPECT_EQ(b, signatureOf(HeaderValue(h, "Authorization")));
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
}

}  // namespace
}  // namespace velk::object
