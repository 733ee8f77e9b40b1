// Pure logic of the S3 client: key escaping, URLs, proxy choice, secret
// redaction, address reading, regions and XML replies (good and bad).
#include <gtest/gtest.h>

#include <cstdlib>

#include "object/http_proxy.h"
#include "object/redact.h"
#include "object/s3.h"
#include "object/url.h"

namespace velk::object {
namespace {

TEST(S3Keys, EscapeAndUnescapeRoundTrip) {
  struct {
    std::string key, escaped;
  } cases[] = {
      {"plain/key.txt", "plain/key.txt"},
      {"a b", "a%20b"},
      {"c+d", "c%2Bd"},
      {"100%", "100%25"},
      {"what?", "what%3F"},
      {"hash#tag", "hash%23tag"},
      {"tilde~-_.", "tilde~-_."},
      {"日本/é", "%E6%97%A5%E6%9C%AC/%C3%A9"},
      {"a/../b/./c//d", "a/../b/./c//d"},
      {"semi;colon=eq&amp", "semi%3Bcolon%3Deq%26amp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeKey(c.key), c.escaped);
    auto back = Unescape(c.escaped, false);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), c.key);
  }
  // Listings in url encoding may write a space as "+"; a real "+" is %2B.
  EXPECT_EQ(Unescape("a+b%2Bc", true).value(), "a b+c");
  EXPECT_FALSE(Unescape("bad%2", true).ok());
  EXPECT_FALSE(Unescape("bad%zz", true).ok());
}

TEST(S3Keys, QueryIsSortedAndStrictlyEscaped) {
  EXPECT_EQ(EncodeQuery({{"prefix", "a b/c"}, {"marker", "x+y"}, {"encoding-type", "url"}, {"uploads", ""}}),
            "encoding-type=url&marker=x%2By&prefix=a%20b%2Fc&uploads=");
}

TEST(URLParse, Parts) {
  auto u = ParseURL("HTTPS://ak:s%2Fk@Bucket.host.example:9000/p/a%20b?q=1#f");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user, "ak");
  EXPECT_EQ(u->password, "s/k");
  EXPECT_EQ(u->host, "Bucket.host.example");
  EXPECT_EQ(u->port, "9000");
  EXPECT_EQ(u->path, "/p/a%20b");
  EXPECT_EQ(u->rawQuery, "q=1");
  auto v6 = ParseURL("http://[::1]:80/x");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->HostPort(), "[::1]:80");
  for (const char* bad : {"no-scheme", "http://", "http://host:99999/", "http://host:12a/", "http://ho st/",
                          "http://[::1/"}) {
    EXPECT_FALSE(ParseURL(bad).ok()) << bad;
  }
}

TEST(Proxy, EnvironmentRules) {
  ProxyConfig p("proxy:3128", "https://sproxy:443", "localhost, .internal.example,10.0.0.0/8,exact.example:8080,[::1]");
  EXPECT_EQ(p.For("http", "s3.amazonaws.com", 80), "http://proxy:3128");
  EXPECT_EQ(p.For("https", "s3.amazonaws.com", 443), "https://sproxy:443");
  EXPECT_EQ(p.For("http", "localhost", 9000), "");
  EXPECT_EQ(p.For("http", "a.internal.example", 80), "");
  EXPECT_EQ(p.For("http", "internal.example", 80), "http://proxy:3128");  // ".x" means subdomains only
  EXPECT_EQ(p.For("http", "10.1.2.3", 80), "");
  EXPECT_EQ(p.For("http", "11.1.2.3", 80), "http://proxy:3128");
  EXPECT_EQ(p.For("http", "exact.example", 8080), "");
  EXPECT_EQ(p.For("http", "exact.example", 80), "http://proxy:3128");
  EXPECT_EQ(p.For("http", "sub.exact.example", 8080), "");
  EXPECT_EQ(p.For("http", "::1", 80), "");
  EXPECT_EQ(p.For("http", "127.0.0.1", 80), "http://proxy:3128");
  EXPECT_EQ(ProxyConfig("p:1", "", "*").For("http", "any", 80), "");
  EXPECT_EQ(ProxyConfig("p:1", "", "").For("https", "any", 443), "");  // no HTTPS_PROXY: direct

  setenv("HTTP_PROXY", "http://upper:1", 1);
  setenv("http_proxy", "http://lower:1", 1);
  setenv("no_proxy", "skip.example", 1);
  auto env = ProxyConfig::FromEnvironment();
  EXPECT_EQ(env.For("http", "x.example", 80), "http://upper:1");
  EXPECT_EQ(env.For("http", "skip.example", 80), "");
  unsetenv("HTTP_PROXY");
  EXPECT_EQ(ProxyConfig::FromEnvironment().For("http", "x.example", 80), "http://lower:1");
  unsetenv("http_proxy");
  unsetenv("no_proxy");
}

TEST(Redact, SecretsNeverSurvive) {
  struct {
    std::string in;
    std::string mustNotContain;
  } cases[] = {
      {"> Authorization: AWS4-HMAC-SHA256 Credential=AKIA123/20240101/us-east-1/s3/aws4_request, "
       "SignedHeaders=host, Signature=deadbeef",
       "deadbeef"},
      {"Authorization: AWS4-HMAC-SHA256 Credential=AKIA123/x, Signature=deadbeef", "AKIA123"},
      {"x-amz-security-token: FQoGZXIvYXdzEJr", "FQoGZXIvYXdzEJr"},
      {"Proxy-Authorization: Basic dXNlcjpwYXNz", "dXNlcjpwYXNz"},
      {"> X-aws-ec2-metadata-token: AQAEAImdsSessionToken==", "ImdsSessionToken"},
      {"x-amz-server-side-encryption-customer-key: c2VjcmV0S2V5MzJieXRlcw==", "c2VjcmV0S2V5MzJieXRlcw"},
      {"X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key: c2VjcmV0S2V5", "c2VjcmV0S2V5"},
      {"GET /k?X-Amz-Algorithm=AWS4&X-Amz-Credential=AKIA123%2F2024&X-Amz-Signature=abc123 HTTP/1.1", "abc123"},
      {"GET /k?X-Amz-Credential=AKIA123%2F2024&x=1", "AKIA123"},
      {"https://AKIAXX:verysecret@bucket.host/dir", "verysecret"},
      {"proxy http://user:pw@127.0.0.1:3128 used", "pw@"},
  };
  for (const auto& c : cases) {
    std::string out = RedactSecrets(c.in);
    EXPECT_EQ(out.find(c.mustNotContain), std::string::npos) << out;
    EXPECT_NE(out.find("[redacted]"), std::string::npos) << out;
  }
  EXPECT_EQ(RedactSecrets("< HTTP/1.1 200 OK"), "< HTTP/1.1 200 OK");
  // The key's digest is no secret and helps when a request is refused.
  EXPECT_EQ(RedactSecrets("x-amz-server-side-encryption-customer-key-MD5: abc="),
            "x-amz-server-side-encryption-customer-key-MD5: abc=");
  EXPECT_EQ(RedactSecrets("> PUT /bkt/my-signature=file HTTP/1.1"), "> PUT /bkt/my-signature=file HTTP/1.1");
}

TEST(S3Region, ParseRegion) {
  struct {
    const char* host;
    const char* region;
  } cases[] = {
      {"s3.eu-west-1.amazonaws.com", "eu-west-1"},
      {"s3-eu-west-1.amazonaws.com", "eu-west-1"},
      {"s3.dualstack.us-west-2.amazonaws.com", "us-west-2"},
      {"s3.amazonaws.com", "us-east-1"},
      {"s3-external-1.amazonaws.com", "us-east-1"},
      {"s3.ap-south-1.amazonaws.com:443", "ap-south-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRegion(c.host), c.region) << c.host;
}

class S3Address : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("AWS_REGION");
    unsetenv("AWS_DEFAULT_REGION");
    unsetenv("MINIO_REGION");
    unsetenv("MINIO_ACCESS_KEY");
    unsetenv("MINIO_SECRET_KEY");
    setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  }
  static const s3client* as(const StoragePtr& s) { return dynamic_cast<const s3client*>(s.get()); }
};

TEST_F(S3Address, S3Endpoints) {
  struct Case {
    const char* endpoint;
    const char* bucket;
    const char* region;
    const char* customEndpoint;
    bool tls;
    const char* host;  // the host a key request goes to
    const char* path;
  } cases[] = {
      {"https://bkt.s3.eu-west-1.amazonaws.com", "bkt", "eu-west-1", "", true, "bkt.s3.eu-west-1.amazonaws.com", "/k%20y"},
      {"my.dotted.bucket.s3.amazonaws.com", "my.dotted.bucket", "us-east-1", "", true, "s3.amazonaws.com",
       "/my.dotted.bucket/k%20y"},
      {"http://my.dotted.bucket.s3.amazonaws.com", "my.dotted.bucket", "us-east-1", "", false,
       "my.dotted.bucket.s3.amazonaws.com", "/k%20y"},
      {"https://minio.example:9000/bkt/more/path/", "bkt", "us-east-1", "minio.example:9000", true,
       "minio.example:9000", "/bkt/k%20y"},
      {"bkt.10.0.0.1:9000", "bkt", "us-east-1", "10.0.0.1:9000", false, "10.0.0.1:9000", "/bkt/k%20y"},
      {"https://s3.us-west-2.amazonaws.com/bkt/dir", "bkt", "us-west-2", "", true, "bkt.s3.us-west-2.amazonaws.com",
       "/k%20y"},
      {"https://bkt.bucket.vpce-1a2b3c4d-5e6f.s3.us-east-2.vpce.amazonaws.com", "bkt", "us-east-2",
       "bucket.vpce-1a2b3c4d-5e6f.s3.us-east-2.vpce.amazonaws.com", true,
       "bucket.vpce-1a2b3c4d-5e6f.s3.us-east-2.vpce.amazonaws.com", "/bkt/k%20y"},
      {"https://bkt.ns.compat.objectstorage.us-ashburn-1.oraclecloud.com", "bkt", "us-ashburn-1",
       "ns.compat.objectstorage.us-ashburn-1.oraclecloud.com", true, "ns.compat.objectstorage.us-ashburn-1.oraclecloud.com",
       "/bkt/k%20y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto s = newS3(c.endpoint, "AK", "SK", "");
    ASSERT_TRUE(s.ok()) << s.status().message();
    auto* sc = as(s.value());
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->bucket(), c.bucket);
    EXPECT_EQ(sc->session().region, c.region);
    EXPECT_EQ(sc->session().endpoint, c.customEndpoint);
    EXPECT_EQ(sc->session().useTLS, c.tls);
    EXPECT_EQ(s.value()->String(), std::string("s3://") + c.bucket + "/");
    std::string host, path;
    S3Api api(sc->session());
    api.Address(sc->bucket(), "k y", &host, &path);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(path, c.path);
  }
}

TEST_F(S3Address, RegionFromEnvironmentForCustomEndpoints) {
  setenv("AWS_DEFAULT_REGION", "ap-east-1", 1);
  auto s = newS3("bkt.127.0.0.1:9", "AK", "SK", "");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(as(s.value())->session().region, "ap-east-1");
  setenv("AWS_REGION", "eu-north-1", 1);
  s = newS3("bkt.127.0.0.1:9", "AK", "SK", "");
  EXPECT_EQ(as(s.value())->session().region, "eu-north-1");
}

TEST_F(S3Address, BadEndpoints) {
  auto s = newS3("http://bad host/", "AK", "SK", "");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.status().message().find("Invalid endpoint"), std::string::npos);
  s = newS3("https://www.amazonaws.com", "AK", "SK", "");
  EXPECT_FALSE(s.ok());
}

TEST_F(S3Address, MinioEndpoints) {
  struct {
    const char* endpoint;
    const char* bucket;
    const char* string;
    bool tls;
  } cases[] = {
      {"127.0.0.1:9000/bkt", "bkt", "minio://127.0.0.1:9000/bkt/", false},
      {"http://h:9000/minio/bkt/a/b", "bkt", "minio://h:9000/bkt/", false},
      {"http://h:9000/minio", "minio", "minio://h:9000/minio/", false},
      {"https://h/bkt/", "bkt", "minio://h/bkt/", true},
  };
  for (const auto& c : cases) {
    auto s = newMinio(c.endpoint, "AK", "SK", "");
    ASSERT_TRUE(s.ok()) << c.endpoint;
    EXPECT_EQ(as(s.value())->bucket(), c.bucket);
    EXPECT_EQ(s.value()->String(), c.string);
    EXPECT_EQ(as(s.value())->session().useTLS, c.tls);
    EXPECT_TRUE(as(s.value())->session().pathStyle);
    EXPECT_EQ(as(s.value())->session().region, "us-east-1");
  }
  for (const char* e : {"h:9000", "h:9000/"}) {
    auto s = newMinio(e, "AK", "SK", "");
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.status().message().find("no bucket name provided in"), std::string::npos);
  }
  setenv("MINIO_REGION", "eu-central-1", 1);
  EXPECT_EQ(as(newMinio("h:1/b", "", "", "").value())->session().region, "eu-central-1");
}

TEST(S3Xml, LocationConstraint) {
  EXPECT_EQ(ParseLocation("<LocationConstraint/>").value(), "us-east-1");
  EXPECT_EQ(ParseLocation("<LocationConstraint>EU</LocationConstraint>").value(), "eu-west-1");
  EXPECT_EQ(ParseLocation("<LocationConstraint xmlns=\"x\">ap-south-1</LocationConstraint>").value(), "ap-south-1");
  EXPECT_FALSE(ParseLocation("<html>proxy error</html>").ok());
  EXPECT_FALSE(ParseLocation("").ok());
}

TEST(S3Xml, ListingDecodesOnlyWhenAsked) {
  const char* encoded =
      "<ListBucketResult><EncodingType>url</EncodingType><IsTruncated>true</IsTruncated>"
      "<NextMarker>n%2Bm</NextMarker>"
      "<Contents><Key>a+b%2Bc%25d%3F</Key><LastModified>2024-01-02T03:04:05.678Z</LastModified>"
      "<ETag>\"e\"</ETag><Size>12</Size></Contents>"
      "<CommonPrefixes><Prefix>dir%20x/</Prefix></CommonPrefixes></ListBucketResult>";
  auto p = ParseListObjects(encoded);
  ASSERT_TRUE(p.ok()) << p.status().message();
  ASSERT_EQ(p->contents.size(), 1u);
  EXPECT_EQ(p->contents[0].key, "a b+c%d?");
  EXPECT_EQ(p->contents[0].size, 12);
  EXPECT_EQ(p->nextMarker, "n+m");
  EXPECT_TRUE(p->isTruncated);
  ASSERT_EQ(p->commonPrefixes.size(), 1u);
  EXPECT_EQ(p->commonPrefixes[0], "dir x/");
  // Without EncodingType the keys are taken as they are.
  auto raw = ParseListObjects(
      "<ListBucketResult><Contents><Key>a+b%2B</Key><LastModified>2024-01-02T03:04:05Z</LastModified>"
      "<Size>0</Size></Contents></ListBucketResult>");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->contents[0].key, "a+b%2B");
}

TEST(S3Xml, BadRepliesAreClearErrors) {
  const char* bad[] = {
      "",
      "<ListBucketResult><Contents><Key>a</Key>",
      "<html><body>Gateway</body></html>",
      "<ListBucketResult><Contents><Size>1</Size><LastModified>2024-01-02T03:04:05Z</LastModified></Contents></ListBucketResult>",
      "<ListBucketResult><Contents><Key>a</Key><Size>x</Size><LastModified>2024-01-02T03:04:05Z</LastModified></Contents></ListBucketResult>",
      "<ListBucketResult><Contents><Key>a</Key><Size>-1</Size><LastModified>2024-01-02T03:04:05Z</LastModified></Contents></ListBucketResult>",
      "<ListBucketResult><Contents><Key>a</Key><Size>1</Size><LastModified>yesterday</LastModified></Contents></ListBucketResult>",
      "<ListBucketResult><EncodingType>url</EncodingType><Contents><Key>%zz</Key><Size>1</Size>"
      "<LastModified>2024-01-02T03:04:05Z</LastModified></Contents></ListBucketResult>",
  };
  for (const char* x : bad) {
    auto p = ParseListObjects(x);
    ASSERT_FALSE(p.ok()) << x;
    EXPECT_NE(p.status().message().find("ListObjects"), std::string::npos) << p.status().message();
  }
  EXPECT_FALSE(ParseListUploads("<ListMultipartUploadsResult><Upload><Key>k</Key></Upload></ListMultipartUploadsResult>").ok());
  // Error replies: codes from the document, or from the status when there is none.
  auto e = ParseErrorReply(404, "<Error><Code>NoSuchKey</Code><Message>gone</Message><RequestId>r1</RequestId></Error>");
  EXPECT_EQ(e->code, "NoSuchKey");
  EXPECT_EQ(e->message, "gone");
  EXPECT_EQ(ParseErrorReply(403, "").value().code, "Forbidden");
  EXPECT_EQ(ParseErrorReply(502, "<html>bad gateway</html>").value().code, "StatusCode502");
  EXPECT_EQ(ParseErrorReply(400, "<Error><Code>X</Code><Message>a\x1b[31mred</Message></Error>").value().message.find('\x1b'),
            std::string::npos);
}

TEST(S3Xml, Times) {
  auto t = ParseISOTime("2017-07-14T02:40:00.500Z");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t.value().time_since_epoch()).count(),
            1500000000500LL);
  auto h = ParseHTTPTime("Fri, 14 Jul 2017 02:40:00 GMT");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(std::chrono::system_clock::to_time_t(h.value()), 1500000000);
  EXPECT_FALSE(ParseHTTPTime("not a date").ok());
}

TEST(S3Errors, IsExists) {
  EXPECT_TRUE(isExists(Status(Code::kRemote, "CreateBucket: BucketAlreadyOwnedByYou: yours")));
  EXPECT_TRUE(isExists(Status(Code::kRemote, "CreateBucket: BucketAlreadyExists: taken")));
  EXPECT_FALSE(isExists(Status(Code::kRemote, "CreateBucket: AccessDenied")));
}

}  // namespace
}  // namespace velk::object
