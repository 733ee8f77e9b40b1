// Transfer addresses as tables: kinds, store URLs, SFTP locations, session
// tokens, the HTTPS and path-style rules, redaction, destination names and
// the store arguments an address resolves to.
#include <gtest/gtest.h>

#include <unistd.h>

#include "lib/address.h"

namespace velk::lib {
namespace {

// A "://" makes a store address. Otherwise a ":" ahead of the first "/" makes an SFTP location,
// and everything else is a local path: "host:/path" is remote, "/x/y:z" is local.
TEST(SyncAddress, Kinds) {
  struct Case {
    const char* addr;
    AddressKind kind;
  } cases[] = {
      {"data/", AddressKind::Local},
      {"/abs/path", AddressKind::Local},
      {"dst#1/", AddressKind::Local},
      {"./my:dir/", AddressKind::Local},  // a "/" before the ":" (as scp)
      {"/x/y:z", AddressKind::Local},
      {"host:/path", AddressKind::Sftp},
      {"bob:pw@host:dir", AddressKind::Sftp},
      {"s3://bkt.ep/", AddressKind::Store},
      {"file:///data/", AddressKind::Store},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOf(c.addr), c.kind) << c.addr;
}

// User and password are percent-decoded, so "S%2FK%40x" gives "S/K@x", while the path is kept byte
// for byte, even with "#", "?" or a bare "%". The scheme keeps its case here; ResolveAddress
// lowers it later.
TEST(SyncAddress, StoreURLs) {
  struct Case {
    const char* text;
    bool ok;
    const char *scheme, *user, *password, *host, *path;
  } cases[] = {
      {"s3://bkt.ep/dir/", true, "s3", "", "", "bkt.ep", "/dir/"},
      {"s3://AK:SK@bkt.ep/dir/", true, "s3", "AK", "SK", "bkt.ep", "/dir/"},
      {"s3://AK:S%2FK%40x@bkt.ep", true, "s3", "AK", "S/K@x", "bkt.ep", ""},
      {"s3://AK@bkt.ep/", true, "s3", "AK", "", "bkt.ep", "/"},
      {"S3://localhost:9000/bkt/a b#c?d%/", true, "S3", "", "", "localhost:9000", "/bkt/a b#c?d%/"},
      {"s3://bkt.ep/a@b/c", true, "s3", "", "", "bkt.ep", "/a@b/c"},
      {"s3://[::1]:9000/bkt", true, "s3", "", "", "[::1]:9000", "/bkt"},
      {"s3://", true, "s3", "", "", "", ""},
      {"s3://AK:SE/CRET@bkt.ep/", false, "", "", "", "", ""},  // a "/" in a secret must be %2F
      {"s3://host:port/", false, "", "", "", "", ""},
      {"s3://AK:S%zz@h/", false, "", "", "", "", ""},
      {"3s://h/", false, "", "", "", "", ""},
      {"://h/", false, "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseStoreURL(c.text);
    // Stops the test on a mismatch, since the value of a failed result must not be read below.
    ASSERT_EQ(u.ok(), c.ok) << c.text;
    if (!c.ok) {
      // The parser's message never repeats the address (it may hold secrets).
      EXPECT_EQ(u.status().message().find("SE"), std::string::npos) << u.status().message();
      continue;
    }
    EXPECT_EQ(u.value().scheme, c.scheme) << c.text;
    EXPECT_EQ(u.value().user, c.user) << c.text;
    EXPECT_EQ(u.value().password, c.password) << c.text;
    EXPECT_EQ(u.value().host, c.host) << c.text;
    EXPECT_EQ(u.value().path, c.path) << c.text;
  }
}

// Nothing is percent-decoded in this form, and a password may hold "@", ":" or "/" as typed:
// "bob:p@ss@host:/p" gives the password "p@ss". An "@" in the path is fine as long as only one
// reading is possible.
TEST(SyncAddress, SftpLocations) {
  struct Case {
    const char* text;
    bool ok;
    const char *user, *password, *host, *path;
  } cases[] = {
      {"host:/path", true, "", "", "host", "/path"},
      {"host:", true, "", "", "host", ""},
      {"host:rel/dir", true, "", "", "host", "rel/dir"},
      {"bob@host:/p", true, "bob", "", "host", "/p"},
      {"bob:secret@host:/p", true, "bob", "secret", "host", "/p"},
      {"bob:p@ss@host:/p", true, "bob", "p@ss", "host", "/p"},
      {"bob:pa:ss@host:/p", true, "bob", "pa:ss", "host", "/p"},
      {"bob:pa/ss@host:/p", true, "bob", "pa/ss", "host", "/p"},
      {"host:/a@b", true, "", "", "host", "/a@b"},
      {"bob@host:/a@b", true, "bob", "", "host", "/a@b"},
      {"user@example.com@host:/p", true, "user@example.com", "", "host", "/p"},
      {"[::1]:/data", true, "", "", "[::1]", "/data"},
      {"bob:pw@[::1]:/data", true, "bob", "pw", "[::1]", "/data"},
      // Read two ways: refused rather than guessed.
      {"bob@host:/x@y:z", false, "", "", "", ""},
      {"bob:p@x:y@host:/path", false, "", "", "", ""},
      {"bob@host", false, "", "", "", ""},
      {":/path", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto l = ParseSftpLocation(c.text);
    // The refused rows have two readings or lack a part. "bob@host:/x@y:z" could be the path
    // "/x@y:z" on host, or the path "z" on y with the password "/x". "bob@host" has no colon, and
    // ":/path" has no host.
    ASSERT_EQ(l.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(l.status().message().find("pw"), std::string::npos);
      continue;
    }
    EXPECT_EQ(l.value().user, c.user) << c.text;
    EXPECT_EQ(l.value().password, c.password) << c.text;
    EXPECT_EQ(l.value().host, c.host) << c.text;
    // The path is what follows the host's colon, unchanged: "rel/dir" stays relative, and "host:"
    // gives an empty one.
    EXPECT_EQ(l.value().path, c.path) << c.text;
  }
}

// The token is the part after the last colon of the user information, and only when there are at
// least two colons. "AK:S:K:TK" therefore gives TK and leaves "AK:S:K", while "AK:SK" has no
// token.
TEST(SyncAddress, SessionTokens) {
  struct Case {
    const char *addr, *rest, *token;
  } cases[] = {
      {"s3://AK:SK:TK@bkt.ep/dir/", "s3://AK:SK@bkt.ep/dir/", "TK"},
      {"s3://AK:SK@bkt.ep/dir/", "s3://AK:SK@bkt.ep/dir/", ""},
      {"s3://bkt.ep/dir/", "s3://bkt.ep/dir/", ""},
      // Only the user information's span is removed, not the same text
      // elsewhere in the address.
      {"s3://AK:SK:TK@bkt.ep/a:TK/", "s3://AK:SK@bkt.ep/a:TK/", "TK"},
      // Colons and "@" in the path are no token.
      {"s3://bkt.ep/a:b:c@d/", "s3://bkt.ep/a:b:c@d/", ""},
      {"s3://localhost:9000/x:y:z@w", "s3://localhost:9000/x:y:z@w", ""},
      {"s3://AK:S:K:TK@h/", "s3://AK:S:K@h/", "TK"},
      {"s3://AK:SK:T%2FK%3D@h/", "s3://AK:SK@h/", "T/K="},
  };
  for (const auto& c : cases) {
    auto [rest, token] = extractToken(c.addr);
    // The remaining address is otherwise unchanged, so it can go on to ParseStoreURL.
    EXPECT_EQ(rest, c.rest) << c.addr;
    // The token is returned decoded: "T%2FK%3D" becomes "T/K=".
    EXPECT_EQ(token, c.token) << c.addr;
  }
}

// The answer depends on scheme and host together. The jss and minio rows give false for ordinary
// names, and so do the internal and vpc forms of oss hosts. For s3, a bucket label in front of an
// IP address gives false, though the bare address gives true.
TEST(SyncAddress, HttpsRule) {
  struct Case {
    const char *scheme, *host;
    bool https;
  } cases[] = {
      {"s3", "bkt.s3.amazonaws.com", true},
      {"s3", "bkt.10.0.0.1:9000", false},
      {"s3", "10.0.0.1:9000", true},
      {"s3", "bkt.example.com", true},
      {"jss", "bkt.jss.example.com", false},
      {"minio", "bkt.example.com", false},
      {"oss", "bkt.oss-cn-hangzhou.aliyuncs.com", true},
      {"oss", "bkt.oss-cn-hangzhou-internal.aliyuncs.com", false},
      {"oss", "bkt.vpc100-oss-cn-hangzhou.aliyuncs.com", false},
      {"ufile", "bkt.cn-bj.ufileos.com", true},
      {"ufile", "bkt.ufile.cn-north-02.ucloud.cn", false},
      {"cos", "bkt.cos.ap-beijing.myqcloud.com", true},
  };
  for (const auto& c : cases) EXPECT_EQ(supportHTTPS(c.scheme, c.host), c.https) << c.host;
}

// True means that the host names only the server and the bucket is the first part of the path.
// "bkt.s3.amazonaws.com" already carries the bucket, so it is false.
TEST(SyncAddress, PathStyleHosts) {
  struct Case {
    const char* host;
    bool path;
  } cases[] = {
      {"", true},
      {"localhost", true},
      {"localhost:9000", true},
      {":9000", true},
      {"s3.amazonaws.com", true},
      {"s3-us-west-2.amazonaws.com", true},
      {"s3.eu-central-1.amazonaws.com:443", true},
      {"bkt.s3.amazonaws.com", false},
      {"127.0.0.1:9000", true},
      {"10.0.0.1", true},
      {"0.1.2.3", false},
      {"10.01.0.1", false},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"bkt.10.0.0.1:9000", false},
      {"localhost:abc", false},
      {"example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isS3PathType(c.host), c.path) << c.host;
}

// Store addresses lose all their user information, even the access key, while SFTP locations keep
// the user and lose only the password.
TEST(SyncAddress, RedactedForms) {
  struct Case {
    const char *addr, *shown;
  } cases[] = {
      {"s3://AK:SK@bkt.ep/dir/", "s3://bkt.ep/dir/"},
      {"s3://AK:SK:TK@bkt.ep/dir/", "s3://bkt.ep/dir/"},
      {"s3://AK:SE/CRET@bkt.ep/dir/", "s3://bkt.ep/dir/"},  // unparsable: cut at the last "@"
      {"bob:secret@host:/p", "bob@host:/p"},
      {"bob:p@x:y@host:/p", "host:/p"},  // ambiguous: nothing before the last "@"
      {"data/", "data/"},
  };
  // Redact must also work on text that the parsers refuse, since error messages show such
  // addresses. It then drops everything up to the last "@", which may cost a harmless part but
  // leaves no piece of a secret.
  for (const auto& c : cases) EXPECT_EQ(Redact(c.addr), c.shown) << c.addr;
}

// Gives the last part of the source's path, the name a copy gets below a destination directory.
// Both "/" and the colon of an SFTP location end the part before it: "bob:pw@host:f" gives "f".
TEST(SyncAddress, DestinationNames) {
  struct Case {
    const char *src, *name;
  } cases[] = {
      {"dir/a.txt", "a.txt"},
      {"a.txt", "a.txt"},
      // A directory named by position gives no name: appending "." or ".."
      // would make the destination a key prefix or its parent directory.
      {"", ""},
      {".", ""},
      {"..", ""},
      {"dir/..", ""},
      {"s3://bkt.ep/dir/..", ""},
      {"bob:pw@host:dir/.", ""},
      {"s3://bkt.ep/dir/a.txt", "a.txt"},
      {"s3://AK:SK@bkt.ep/dir/a.txt", "a.txt"},
      {"s3://AK:SK@bkt.ep", "bkt.ep"},  // never the credentials
      {"s3://AK:SK:TK@bkt.ep", "bkt.ep"},
      {"bob:pw@host:dir/f", "f"},
      {"bob:pw@host:f", "f"},
      {"bob:pw@host:", ""},
  };
  // A store address without a path falls back to its host, "bkt.ep", taken after the user
  // information is removed.
  for (const auto& c : cases) EXPECT_EQ(DestinationName(c.src), c.name) << c.src;
}

// Follows addresses through the whole path from text to store arguments: kind, token, URL or
// location, HTTPS rule and path style. The separate parts have their own tables above; the rows
// here check how they combine.
TEST(SyncAddress, Resolve) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A relative path is made absolute against the working directory, which is known only at run
  // time.
  std::string here = cwd;
  struct Case {
    const char* addr;
    bool https;
    const char *scheme, *endpoint, *user, *password, *token;
    bool wrap;
    const char* prefix;
  } cases[] = {
      {"data/", false, "file", "", "", "", "", false, ""},  // endpoint checked below
      {"/tmp/x#1/", false, "file", "/tmp/x#1/", "", "", "", false, ""},
      {"/tmp/a?b%20c", false, "file", "/tmp/a?b%20c", "", "", "", false, ""},
      {"/tmp/../tmp/y/", false, "file", "/tmp/y/", "", "", "", false, ""},
      // "." and ".." are directories, never a name prefix in the parent.
      {"/tmp/y/.", false, "file", "/tmp/y/", "", "", "", false, ""},
      {"/tmp/y/z/..", false, "file", "/tmp/y/", "", "", "", false, ""},
      {"/tmp/y", false, "file", "/tmp/y", "", "", "", false, ""},
      {"s3://bkt.ENDPOINT/dir/", false, "s3", "http://bkt.ENDPOINT", "", "", "", true, "dir/"},
      {"s3://bkt.ENDPOINT/dir/", true, "s3", "https://bkt.ENDPOINT", "", "", "", true, "dir/"},
      {"s3://bkt.ENDPOINT", false, "s3", "http://bkt.ENDPOINT", "", "", "", false, ""},
      {"s3://bkt.ENDPOINT/", false, "s3", "http://bkt.ENDPOINT", "", "", "", false, ""},
      {"s3://bkt.ENDPOINT/d", false, "s3", "http://bkt.ENDPOINT", "", "", "", true, "d"},
      {"s3://localhost:9000/bkt/dir/", false, "s3", "http://localhost:9000/bkt/dir/", "", "", "",
       true, "dir/"},
      {"s3://localhost:9000/bkt", false, "s3", "http://localhost:9000/bkt", "", "", "", false, ""},
      {"s3://localhost:9000/bkt/", false, "s3", "http://localhost:9000/bkt/", "", "", "", true,
       ""},
      {"minio://host:9000/bkt/a/b/", true, "minio", "http://host:9000/bkt/a/b/", "", "", "", true,
       "a/b/"},
      {"minio://host:9000/bkt", false, "minio", "http://host:9000/bkt", "", "", "", false, ""},
      {"s3://bkt.10.0.0.1:9000/", true, "s3", "http://bkt.10.0.0.1:9000", "", "", "", false, ""},
      {"jss://bkt.jss.example.com/", true, "jss", "http://bkt.jss.example.com", "", "", "", false,
       ""},
      {"S3://AK:SK:TK@bkt.ep/x/", false, "s3", "http://bkt.ep", "AK", "SK", "TK", true, "x/"},
      {"file:///data/", false, "file", "/data/", "", "", "", false, ""},
      // Keys are cut from cleaned paths: the root is cleaned too.
      {"file:///data//x/./y/", false, "file", "/data/x/y/", "", "", "", false, ""},
      {"file:///data/x/..", false, "file", "/data/", "", "", "", false, ""},
      {"file://localhost/data/x", false, "file", "/data/x", "", "", "", false, ""},
      {"hdfs://nn:8020/x", false, "hdfs", "nn:8020", "", "", "", true, "x"},
      {"bob@host:/p", false, "sftp", "host:/p", "bob", "", "", false, ""},
      {"bob:pw@host:/p", false, "sftp", "host:/p", "bob", "pw", "", false, ""},
  };
  for (const auto& c : cases) {
    // A new configuration for each row, because ResolveAddress may change the one it is given and
    // a later row would see that.
    config_old::Config conf;
    conf.HTTPS = c.https;
    auto r = ResolveAddress(c.addr, conf);
    ASSERT_TRUE(r.ok()) << c.addr << ": " << r.status().ToString();
    const auto& s = r.value();
    EXPECT_EQ(s.scheme, c.scheme) << c.addr;
    std::string endpoint = std::string(c.addr) == "data/" ? here + "/data/" : c.endpoint;
    EXPECT_EQ(s.endpoint, endpoint) << c.addr;
    // Credentials leave the endpoint and travel in their own fields: "bob:pw@host:/p" gives the
    // endpoint "host:/p", user "bob" and password "pw".
    EXPECT_EQ(s.user, c.user) << c.addr;
    EXPECT_EQ(s.password, c.password) << c.addr;
    EXPECT_EQ(s.token, c.token) << c.addr;
    EXPECT_EQ(s.wrap, c.wrap) << c.addr;
    EXPECT_EQ(s.prefix, c.prefix) << c.addr;
    // The display form is meant for messages, so none of the secrets used in the rows may appear
    // in it.
    for (const char* secret : {"SK", "TK", "pw"}) {
      EXPECT_EQ(s.display.find(secret), std::string::npos) << s.display;
    }
  }
}

TEST(SyncAddress, ResolveErrorsDoNotShowSecrets) {
  config_old::Config conf;
  auto r = ResolveAddress("s3://AK:SE/CRET@bkt.ep/", conf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message().find("CRET"), std::string::npos) << r.status().message();
  EXPECT_EQ(r.status().message().find("SE"), std::string::npos) << r.status().message();
  EXPECT_NE(r.status().message().find("Can't parse s3://bkt.ep/"), std::string::npos);
}

// file://dir/ reads as the host "dir" and the path "/": taken as it comes
// it would name the root of the file system. s3://10.0.0.1:9000/ names a
// server and no bucket: the s3 store would take "10" for the bucket and
// "0.0.1:9000" for the server. An sftp:// URL would reach the store with an
// http:// endpoint.
TEST(SyncAddress, UnusableStoreAddressesAreRefused) {
  // Further rows cover a file URL whose host is not localhost, an empty bucket name between two
  // slashes, a path-style host with no bucket after it, and the sftp scheme in either case.
  for (const char* addr : {"file://data/", "file://data", "file://host/tmp/x/", "file://", "s3://10.0.0.1:9000/",
                           "s3://10.0.0.1:9000", "s3://localhost:9000//x/", "s3://AK:SK@localhost/", "s3://",
                           "sftp://bob:pw@host/data/", "SFTP://host:22/x"}) {
    config_old::Config conf;
    auto r = ResolveAddress(addr, conf);
    ASSERT_FALSE(r.ok()) << addr;
    // Every refusal starts the same way, so the message alone tells that the address was at fault.
    EXPECT_NE(r.status().message().find("Can't parse "), std::string::npos) << r.status().message();
  }
}

// ResolveAddress writes to the configuration it is given: a store that is not local clears Links,
// and the flag then stays off for later users of that configuration. The local address is resolved
// first to show that it leaves the flag alone.
TEST(SyncAddress, LinksAreOnlyKeptForLocalStores) {
  config_old::Config conf;
  conf.Links = true;
  ASSERT_TRUE(ResolveAddress("/tmp/x/", conf).ok());
  EXPECT_TRUE(conf.Links);
  ASSERT_TRUE(ResolveAddress("s3://bkt.ep/", conf).ok());
  EXPECT_FALSE(conf.Links);
}

}  // namespace
}  // namespace velk::lib
