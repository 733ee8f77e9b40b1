// SFTP endpoint parsing, key checks, temporary names, listing order and the
// cleaning of server texts: tables of cases, no server needed.
#include <gtest/gtest.h>

#include "object/sftp.h"
#include "object/sftp_address.h"

namespace velk::object {
namespace {

// ASSERT_TRUE leaves the whole test at the first endpoint that fails to parse, because ep-> may
// only be used on a good result; the cases after it are then not run. The EXPECT lines let the
// other cases go on.
TEST(SftpEndpoint, Parses) {
  struct Case {
    std::string endpoint, host, port, root;
  };
  // Without a port the result is "22", brackets come off an IPv6 host, and an empty path becomes
  // ".". The root is cleaned as text and keeps its trailing slash: "/a//b/./c/../d/" gives
  // "/a/b/d/". A relative root may climb above its start, so "a/../../b" gives "../b".
  const Case cases[] = {
      {"host:/data/", "host", "22", "/data/"},
      {"host:2222:/data", "host", "2222", "/data"},
      {"[::1]:/d/", "::1", "22", "/d/"},
      {"[::1]:2200:/d/", "::1", "2200", "/d/"},
      {"127.0.0.1:40022:/tmp/r/", "127.0.0.1", "40022", "/tmp/r/"},
      {"host:", "host", "22", "."},
      {"host:/", "host", "22", "/"},
      {"host:rel/dir/", "host", "22", "rel/dir/"},
      {"host:/a//b/./c/../d/", "host", "22", "/a/b/d/"},
      {"host:a/../../b", "host", "22", "../b"},
  };
  for (const auto& c : cases) {
    auto ep = parseSftpEndpoint(c.endpoint);
    ASSERT_TRUE(ep.ok()) << c.endpoint << ": " << ep.status().message();
    EXPECT_EQ(ep->host, c.host) << c.endpoint;
    EXPECT_EQ(ep->port, c.port) << c.endpoint;
    EXPECT_EQ(ep->root, c.root) << c.endpoint;
  }
}

TEST(SftpEndpoint, RefusesWithClearErrors) {
  struct Case {
    std::string endpoint, why;
  };
  // The last colon ends the address part. "host:/a:b" is cut into "host:/a" and the path "b", so
  // "/a" is taken for the port; "::1:/x" leaves "::1", which without brackets has one colon too
  // many.
  const Case cases[] = {
      {"nocolon", "missing \\\":path\\\""},
      {"::1:/x", "too many colons"},
      {"host:/a:b", "invalid port"},  // the last colon cuts the path
      {"host:0:/x", "invalid port"},
      {"host:70000:/x", "invalid port"},
      {"host:x22:/x", "invalid port"},
      {":/x", "missing host"},
      {"[::1:/x", "missing ']'"},
  };
  for (const auto& c : cases) {
    auto ep = parseSftpEndpoint(c.endpoint);
    ASSERT_FALSE(ep.ok()) << c.endpoint;
    EXPECT_EQ(ep.status().code(), Code::kInvalid);
    // The reason stands inside a quoted string in the message, so its own quotes arrive escaped.
    // That is why the first case looks for backslashes before the quotes around :path.
    const std::string& m = ep.status().message();
    EXPECT_TRUE(m.starts_with("unable to parse host from endpoint (" + c.endpoint + "): \"")) << m;
    EXPECT_NE(m.find(c.why), std::string::npos) << m;
  }
}

TEST(SftpEndpoint, SplitHostPortLikeGo) {
  struct Case {
    std::string in, host, port, err;
  };
  // A case with an empty err must split; the others must fail. Text between "]" and the port's
  // colon, as in "[a]b:1", counts as a missing port, not as a bad host.
  const Case cases[] = {
      {"a:1", "a", "1", ""},
      {"[::1]:22", "::1", "22", ""},
      {"a", "", "", "missing port in address"},
      {"[::1]", "", "", "missing port in address"},
      {"a:b:c", "", "", "too many colons in address"},
      {"[a]b:1", "", "", "missing port in address"},
      {"[a]:1]", "", "", "unexpected ']' in address"},
      {"a[:1", "", "", "unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.status().message(), "address " + c.in + ": " + c.err);
    }
  }
}

TEST(SftpEndpoint, QueryUnescape) {
  EXPECT_EQ(queryUnescape("a%20b").value(), "a b");
  EXPECT_EQ(queryUnescape("a+b").value(), "a b");
  EXPECT_EQ(queryUnescape("p%40ss%3Aw%2Fd").value(), "p@ss:w/d");
  EXPECT_EQ(queryUnescape("plain").value(), "plain");
  // The first two inputs end before the two hex digits an escape needs; the third has two
  // characters that are not hex digits.
  EXPECT_FALSE(queryUnescape("a%2"));
  EXPECT_FALSE(queryUnescape("a%"));
  EXPECT_FALSE(queryUnescape("%zz"));
}

TEST(SftpKeys, ParentElementsAreRefused) {
  // The length 3 keeps the zero byte inside the last string. Built from the bare literal it would
  // end at "a", which is a valid key.
  for (std::string bad : std::vector<std::string>{"..", "../etc/x", "a/../b", "a/..", "a/../../x",
                                                std::string("a\0b", 3)}) {
    Status st = checkSftpKey(bad);
    EXPECT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.code(), Code::kInvalid);
  }
  // Only a whole element equal to ".." is refused. Dots inside a longer name, such as "a..b" or
  // "...", are ordinary, and the empty key is accepted.
  for (std::string good : {"", "a", "a..b", "..a", "a/.../b", "a/b/", "a./b", ".hidden"}) {
    EXPECT_TRUE(checkSftpKey(good).ok()) << good;
  }
}

TEST(SftpTempNames, RoundTripAndStrangers) {
  for (bool aside : {false, true}) {
    std::string n = makeSftpTempName("report.pdf", 1700000000, aside);
    SftpTempName t;
    ASSERT_TRUE(parseSftpTempName(n, &t)) << n;
    EXPECT_EQ(t.target, "report.pdf");
    EXPECT_EQ(t.created, 1700000000);
    EXPECT_EQ(t.aside, aside);
    EXPECT_FALSE(t.truncated);
    EXPECT_LE(n.size(), 255u);
  }
  // Two names for the same file differ.
  EXPECT_NE(makeSftpTempName("a", 1, false), makeSftpTempName("a", 1, false));
  // A long name is cut so that the temporary name stays within NAME_MAX.
  std::string longName(250, 'x');
  // With 250 characters in the target, only 5 of the 255 remain for all that the temporary name
  // adds, so the target has to be cut and the parser has to report it.
  std::string n = makeSftpTempName(longName, 1700000000, true);
  EXPECT_LE(n.size(), 255u);
  SftpTempName t;
  ASSERT_TRUE(parseSftpTempName(n, &t));
  EXPECT_TRUE(t.truncated);
  // Users' files that only look similar are not temporary files.
  for (std::string other : {"a.tmp", ".a.tmp", ".a.velk-1-0123456789abcdef", ".a.velk--0123456789abcdef.tmp",
                            ".a.velk-12-0123456789abcdeg.tmp", ".velk-12-0123456789abcdef.tmp",
                            "a.velk-12-0123456789abcdef.tmp", ".a.velk-1x-0123456789abcdef.tmp",
                            ".a.velk-12-0123456789ABCDEF.tmp"}) {
    // Each name misses in its own way: no ".tmp", no leading dot, an empty target, a time that is
    // absent or holds a letter, or a final part that is not lower-case hex.
    EXPECT_FALSE(parseSftpTempName(other, &t)) << other;
  }
}

TEST(SftpListing, DirectoriesSortAsNameWithSlash) {
  // The directory bit is carried in the permissions (0040755 against 0100644), and kAttrPerms
  // marks that field as present.
  auto entry = [](std::string name, bool dir) {
    sftp::NameEntry e;
    e.name = std::move(name);
    e.attrs.flags = sftp::kAttrPerms;
    e.attrs.permissions = dir ? 0040755 : 0100644;
    return e;
  };
  std::vector<sftp::NameEntry> v{entry("a0", false), entry("a", true), entry("a-b", false),
                                 entry("a b", true), entry("B", false), entry("\xc3\xbc", false),
                                 entry("a.", true)};
  // The directory "a" is compared as "a/". The slash (0x2f) comes after "-" (0x2d) and "." (0x2e)
  // but before "0" (0x30), so "a" lands between "a." and "a0". The name starting with byte 0xc3
  // comes last, which requires bytes to be compared as unsigned.
  sortSftpEntries(v);
  std::vector<std::string> names;
  for (auto& e : v) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a b", "a-b", "a.", "a", "a0", "\xc3\xbc"}));
}

TEST(SftpText, ControlCharactersAreRemoved) {
  // Only the control bytes go: without its escape byte the colour sequence stays as the harmless
  // text "[31m".
  EXPECT_EQ(stripControl("\x1b[31mPass\x07word:\r "), "[31mPassword: ");
  // The literal is split because a hex escape takes in every hex digit after it, so "31" would
  // otherwise become part of it.
  EXPECT_EQ(stripControl("a\xc2\x9b" "31mb"), "a31mb");  // C1 CSI
  // UTF-8 letters, newline and tab are kept, while DEL is dropped.
  EXPECT_EQ(stripControl("caf\xc3\xa9\nline\t2\x7f"), "caf\xc3\xa9\nline\t2");
  EXPECT_EQ(quoteText("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

}  // namespace
}  // namespace velk::object
