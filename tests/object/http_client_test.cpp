// The HTTP transport against real servers and the fault proxy: retries that
// re-sign and never resend a consumed body, cut and hung replies, capped
// error bodies, proxies from the environment, TLS checks, the caching
// resolver and the dialer that survives a dead address.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "object/dns_cache.h"
#include "object/http_client.h"
#include "object/s3.h"
#include "s3_test_env.h"
#include "support/doubles.h"

namespace velk::object {
namespace {

using testing::FaultProxy;
using testing::S3Peer;

using test_support::StreamOnly;

// Searching backwards from position 0 can match only at the start of a line, so a prefix found
// later in the line does not count.
size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

// Sends the transport's requests to the fault proxy, which can then fail, cut or hang them and log
// what it saw. The header timeout is in seconds, and tests that do not wait for it keep the long
// default.
std::shared_ptr<HttpTransport> viaProxy(const FaultProxy& p, int64_t headerTimeout = 300) {
  HttpSettings s;
  s.proxy = ProxyConfig(p.url(), "", "");
  s.headerTimeoutSec = headerTimeout;
  return std::make_shared<HttpTransport>(s);
}

// Gives each test the moto server and a bucket of its own, so tests do not see each other's
// objects. Without the environment variables the test is skipped before any bucket is made.
class HttpOnMoto : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = testing::MotoPeer();
    if (!p) GTEST_SKIP() << "VELK_MOTO_* variables are not set (run through scripts/test)";
    peer_ = *p;
    bucket_ = testing::UniqueBucket("http");
    ASSERT_NE(testing::NewBucketStore(peer_, bucket_), nullptr);
  }
  S3Peer peer_;
  std::string bucket_;
};

// Two injected failures and one success make three PUT lines in the proxy's log. The first attempt
// consumes the reader, so the stored text matches only if the body was rewound before being sent
// again. The GET goes through the same proxy but does not match the fault pattern.
TEST_F(HttpOnMoto, RetriesResignAndRewind) {
  FaultProxy proxy({"--match", "^PUT ", "--fail", "2", "--status", "503"});
  ASSERT_TRUE(proxy.ok());
  auto api = testing::PeerApi(peer_, viaProxy(proxy));
  BytesReader body("rewound and sent again");
  auto r = api->PutObject(bucket_, "retried", body, body.Remaining(), {});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(countPrefix(proxy.Requests(), "PUT "), 3u);
  auto back = api->GetObject(bucket_, "retried", "");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(ReadAll(*back->body).value(), "rewound and sent again");
}

// StreamOnly offers no way back to the start, so a second attempt would send an empty or partial
// body. The proxy fails just one request, so a resend would get through; the single PUT in the log
// and the returned error show that none was made. The length 9 is that of "only once".
TEST_F(HttpOnMoto, BodyThatCannotRewindIsNotResent) {
  FaultProxy proxy({"--match", "^PUT ", "--fail", "1", "--status", "500"});
  ASSERT_TRUE(proxy.ok());
  auto api = testing::PeerApi(peer_, viaProxy(proxy));
  StreamOnly body("only once");
  auto r = api->PutObject(bucket_, "once", body, 9, {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("InjectedFault"), std::string::npos) << r.status().message();
  EXPECT_EQ(countPrefix(proxy.Requests(), "PUT "), 1u);
}

TEST_F(HttpOnMoto, HugeErrorBodiesAreReadWithACap) {
  // Five faults are more than the three attempts made, so each attempt gets the huge error body.
  // The message must stay under 2000 characters and still carry the error code.
  FaultProxy proxy({"--match", "^GET ", "--fail", "5", "--status", "500", "--error-size", "40000000"});
  ASSERT_TRUE(proxy.ok());
  auto api = testing::PeerApi(peer_, viaProxy(proxy));
  auto r = api->GetObject(bucket_, "x", "");
  ASSERT_FALSE(r.ok());
  EXPECT_LT(r.status().message().size(), 2000u);
  EXPECT_NE(r.status().message().find("InjectedFault"), std::string::npos);
  EXPECT_EQ(countPrefix(proxy.Requests(), "GET "), 3u);  // the modest retry, then the error
}

TEST_F(HttpOnMoto, CutReplyBodyIsAnErrorNotAShortObject) {
  // The upload goes straight to the server so that the stored object is whole; only the download
  // passes through the cutting proxy.
  auto api = testing::PeerApi(peer_);
  std::string data(300000, 'z');
  BytesReader body(data);
  ASSERT_TRUE(api->PutObject(bucket_, "cut", body, body.Remaining(), {}).ok());
  FaultProxy proxy({"--match", "^GET ", "--cut", "1000"});
  ASSERT_TRUE(proxy.ok());
  s3client store(bucket_, testing::PeerApi(peer_, viaProxy(proxy)));
  auto b = store.Get("cut", 0, -1);
  // Get succeeds because the reply headers arrive intact. The loss shows only while the body is
  // read, so callers must check the read as well as the Get.
  ASSERT_TRUE(b.ok()) << b.status().message();
  auto all = ReadAll(*b.value());
  ASSERT_FALSE(all.ok()) << "a cut body was taken as the whole object";
  EXPECT_TRUE(all.status().Is(Code::kNetwork)) << all.status().message();
}

TEST_F(HttpOnMoto, ReplyHeaderTimeout) {
  FaultProxy proxy({"--match", "^HEAD ", "--hang"});
  ASSERT_TRUE(proxy.ok());
  // One second is the header timeout here. The proxy never answers a HEAD, so the call ends
  // through that limit and must give the timeout code rather than a general network error.
  auto api = testing::PeerApi(peer_, viaProxy(proxy, 1));
  auto r = api->HeadObject(bucket_, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(Code::kTimeout)) << r.status().message();
  EXPECT_NE(r.status().message().find("timeout awaiting response headers"), std::string::npos);
}

TEST_F(HttpOnMoto, ProxyFromEnvironmentAndNoProxy) {
  FaultProxy proxy({});
  ASSERT_TRUE(proxy.ok());
  // A transport takes its proxy settings from the environment when it is built. "through" is made
  // before NO_PROXY is set and "direct" after it, and both variables are removed before the first
  // request without changing either transport.
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  auto through = std::make_shared<HttpTransport>(HttpSettings{});
  setenv("NO_PROXY", "127.0.0.1", 1);
  auto direct = std::make_shared<HttpTransport>(HttpSettings{});
  unsetenv("HTTP_PROXY");
  unsetenv("NO_PROXY");
  // The direct request comes first, while the proxy's log must still be empty. Not-exist is the
  // expected answer, as it proves that the server itself replied.
  ASSERT_TRUE(IsNotExist(testing::PeerApi(peer_, direct)->HeadObject(bucket_, "p").status()));
  EXPECT_EQ(proxy.Requests().size(), 0u);
  ASSERT_TRUE(IsNotExist(testing::PeerApi(peer_, through)->HeadObject(bucket_, "p").status()));
  // A plain HTTP proxy receives the full URL in the request line, which is why the expected line
  // holds the scheme and host.
  EXPECT_EQ(countPrefix(proxy.Requests(), "HEAD http://" + peer_.endpoint + "/"), 1u);
}

// An S3 API whose requests all go to the fault proxy; the target behind it
// (nothing listens there) is reached only by requests the proxy forwards.
std::shared_ptr<S3Api> apiViaProxyOnly(const FaultProxy& p) {
  S3Peer nowhere{"nowhere", "127.0.0.1:9", "AKIDEXAMPLE", "secret", false, false};
  return testing::PeerApi(nowhere, viaProxy(p));
}

TEST(HttpRedirect, RedirectIsAFailureNeverASuccess) {
  // S3 answers 301 or 307 to a bucket asked at another region's endpoint:
  // nothing was written, deleted or found.
  for (int status : {301, 307}) {
    // 100 faults are more than these calls can use up, so no request is forwarded and each call
    // sees the redirect status.
    FaultProxy proxy({"--fail", "100", "--status", std::to_string(status)});
    ASSERT_TRUE(proxy.ok());
    auto api = apiViaProxyOnly(proxy);
    BytesReader body("must not vanish");
    auto put = api->PutObject("bkt", "k", body, body.Remaining(), {});
    EXPECT_FALSE(put.ok()) << status << ": a redirected write was taken as done";
    EXPECT_FALSE(api->DeleteObject("bkt", "k").ok()) << status;
    EXPECT_FALSE(api->HeadObject("bkt", "k").ok()) << status;
    EXPECT_FALSE(api->CreateMultipartUpload("bkt", "k", {}).ok()) << status;
    auto get = api->GetObject("bkt", "k", "");
    ASSERT_FALSE(get.ok()) << status;
    EXPECT_NE(get.status().message().find("InjectedFault"), std::string::npos) << get.status().message();
  }
}

// A server that answers before it has read the request body: its success
// counts only once the whole body went out, and the caller's request may be
// gone by the time the reply is read.
TEST(HttpEarlyReply, SuccessOnlyOnceTheWholeBodyWentOut) {
  // 24 << 20 is 25165824 bytes. With a small body, everything could sit in the buffers and count
  // as sent although the server never read it.
  const std::string data(24 << 20, 'b');  // far more than the socket buffers hold
  struct {
    const char* name;
    std::vector<std::string> args;
    bool whole;
  } cases[] = {
      {"reads it all", {"--early"}, true},
      {"drops the connection after 1 MiB", {"--early", "--early-read", "1048576"}, false},
  };
  for (const auto& c : cases) {
    FaultProxy proxy(c.args);
    ASSERT_TRUE(proxy.ok());
    auto t = viaProxy(proxy);
    BytesReader body(data);
    // The request lives on the heap so that reset really frees it before the reply is read. A
    // transport that kept a pointer to it would then be using freed memory.
    auto req = std::make_unique<HttpRequest>();
    req->method = "PUT";
    req->url = "http://127.0.0.1:9/bkt/key";
    req->body = &body;
    req->contentLength = static_cast<int64_t>(data.size());
    // Goes to the transport directly, without the S3 layer, so the outcome is that of one Send.
    auto r = t->Send(*req);
    *req = HttpRequest{};  // the caller may reuse or drop its request at once
    req.reset();
    if (!c.whole) {
      EXPECT_FALSE(r.ok()) << c.name << ": a body that did not go out whole was taken as sent";
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.status().message();
    auto reply = ReadAll(*r->body);
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.status().message();
    EXPECT_EQ(reply.value(), "early");
    // The proxy may log the finished body a little after the client has its reply, so the log is
    // polled up to 200 times with 50 ms between, about 10 seconds.
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
      seen = countPrefix(proxy.Requests(), "EARLY " + std::to_string(data.size())) == 1;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(seen) << c.name << ": the server did not get the whole body";
  }
}

// moto's server closes every connection after one reply; s3rver keeps them.
TEST(HttpOnS3rver, ConnectionsAreReused) {
  auto p = testing::S3rverPeer();
  if (!p) GTEST_SKIP() << "VELK_S3RVER_* variables are not set (run through scripts/test)";
  auto t = std::make_shared<HttpTransport>(HttpSettings{});
  auto api = testing::PeerApi(*p, t);
  std::string bucket = testing::UniqueBucket("reuse");
  ASSERT_TRUE(api->CreateBucket(bucket).ok());
  // Creating the bucket and five rounds of PUT and GET make eleven requests, all expected on one
  // connection.
  for (int i = 0; i < 5; ++i) {
    BytesReader b("some bytes");
    ASSERT_TRUE(api->PutObject(bucket, "k", b, b.Remaining(), {}).ok());
    auto g = api->GetObject(bucket, "k", "");
    ASSERT_TRUE(g.ok());
    // The reply is read to its end before closing; a connection with unread body bytes could not
    // carry the next request.
    EXPECT_EQ(ReadAll(*g->body).value(), "some bytes");
    (void)g->body->Close();
  }
  EXPECT_EQ(t->connectionsOpened(), 1);
}

// A resolver with fixed answers, counting its lookups.
class FakeResolver : public Resolver {
 public:
  // Counts the call before looking for an answer, so failed lookups are counted too. A host with
  // an empty list is a success without addresses, which differs from a host that is not in the
  // map.
  Result<std::vector<std::string>> Lookup(const std::string& host) override {
    std::lock_guard<std::mutex> lock(mu);
    ++calls[host];
    auto it = answers.find(host);
    if (it == answers.end()) return Status(Code::kNetwork, "lookup " + host + ": no such host (fake)");
    return it->second;
  }
  // Guards both maps. A test must hold it when it changes answers while a DnsCache may be renewing
  // in the background.
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> answers;
  std::map<std::string, int> calls;
};

TEST_F(HttpOnMoto, DialerGoesPastADeadAddress) {
  auto fake = std::make_shared<FakeResolver>();
  // The test hosts replace only the host part of the endpoint; the server's real port is kept.
  std::string port = peer_.endpoint.substr(peer_.endpoint.find(':') + 1);
  fake->answers["velk-dial.test"] = {"127.0.0.2", "127.0.0.1"};  // nothing listens on 127.0.0.2
  fake->answers["velk-empty.test"] = {};
  auto transport = [&] {
    HttpSettings s;
    s.resolver = fake;
    s.proxy = ProxyConfig();
    return std::make_shared<HttpTransport>(s);
  };
  auto head = [&](const std::shared_ptr<HttpTransport>& t, const std::string& host) {
    S3Peer named = peer_;
    named.endpoint = host + ":" + port;
    return testing::PeerApi(named, t)->HeadObject(bucket_, "d");
  };
  // A fresh transport each time: the dialer starts at a random address.
  for (int i = 0; i < 8; ++i) {
    auto r = head(transport(), "velk-dial.test");
    EXPECT_TRUE(IsNotExist(r.status())) << r.status().message();
  }
  auto t = transport();
  // The lookup succeeds with no addresses, so there is nothing to dial and the transport must
  // report that itself.
  auto r = head(t, "velk-empty.test");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("No such host: velk-empty.test"), std::string::npos) << r.status().message();
  EXPECT_FALSE(head(t, "velk-unknown.test").ok());
  EXPECT_FALSE(head(t, "velk-unknown.test").ok());
  // At least two, not exactly two, because a single request may be attempted more than once.
  EXPECT_GE(fake->calls["velk-unknown.test"], 2);  // a failed lookup is asked again
}

// Follows one host through its life in the cache: first answer, renewal in the background, then a
// failing renewal. The 20 ms period keeps the wait for a renewal short.
TEST(DnsCache, CachesRenewsAndKeepsOldAnswersOnFailure) {
  auto fake = std::make_shared<FakeResolver>();
  fake->answers["a.test"] = {"10.0.0.1"};
  DnsCache cache(fake, std::chrono::milliseconds(20));
  EXPECT_EQ(cache.Lookup("a.test").value(), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(cache.Lookup("a.test").value(), std::vector<std::string>{"10.0.0.1"});
  {
    std::lock_guard<std::mutex> lock(fake->mu);
    fake->answers["a.test"] = {"10.0.0.2", "10.0.0.3"};
  }
  // The background renewal picks the change up (bounded wait).
  bool renewed = false;
  // Until a renewal has run, Lookup goes on giving the old single address. The loop allows 500
  // waits of 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && !renewed; ++i) {
    renewed = cache.Lookup("a.test").value().size() == 2;
    if (!renewed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(renewed);
  {
    std::lock_guard<std::mutex> lock(fake->mu);
    fake->answers.erase("a.test");
  }
  // Runs a renewal in this thread, after the host was taken out of the resolver, so the check
  // below does not depend on timing.
  cache.Refresh();
  EXPECT_EQ(cache.Lookup("a.test").value().size(), 2u);  // a failed renewal keeps the list
  EXPECT_FALSE(cache.Lookup("b.test").ok());
  EXPECT_FALSE(cache.Lookup("b.test").ok());
  std::lock_guard<std::mutex> lock(fake->mu);
  // Exactly two: each failed lookup asked the resolver once, the failure was not remembered, and
  // no renewal asked for the host on its own.
  EXPECT_EQ(fake->calls["b.test"], 2);
}

class HttpTls : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = testing::Env("VELK_S3RVER_TLS_ENDPOINT");
    if (endpoint_.empty()) GTEST_SKIP() << "VELK_S3RVER_TLS_ENDPOINT is not set (run through scripts/test)";
  }
  // Uses bucket creation as the probe, since it needs nothing on the server beforehand. The name
  // is new each time, so a second successful call does not meet the first one's bucket.
  Status tryWith(HttpSettings s) {
    S3Options o;
    o.endpoint = endpoint_;
    o.pathStyle = true;
    o.useTLS = true;
    o.credentials = StaticCredentials(Credentials{"S3RVER", "S3RVER", "", false});
    o.transport = std::make_shared<HttpTransport>(s);
    // A single attempt, so that a failed handshake is returned at once.
    o.maxAttempts = 1;
    return S3Api(o).CreateBucket(testing::UniqueBucket("tls"));
  }
  std::string endpoint_;
};

// The same server is tried three ways: with default checks, which must fail and mention the
// certificate, with checking turned off, and with the CA file given, which must succeed with
// checking still on.
TEST_F(HttpTls, SelfSignedCertificateNeedsTrustOrInsecure) {
  Status strict = tryWith(HttpSettings{});
  ASSERT_FALSE(strict.ok());
  EXPECT_NE(strict.message().find("certificate"), std::string::npos) << strict.message();
  HttpSettings insecure;
  insecure.insecure = true;
  EXPECT_TRUE(tryWith(insecure).ok());
  HttpSettings trusted;
  trusted.caFile = testing::Env("VELK_S3RVER_CA");
  Status t = tryWith(trusted);
  EXPECT_TRUE(t.ok()) << t.message();
}

}  // namespace
}  // namespace velk::object
