// The store contract suite: what every ObjectStorage promises the engine.
#include "object/store_contract.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "object/prefix.h"
#include "support/doubles.h"

namespace velk::object {

std::string StoreContractName(const ::testing::TestParamInfo<StoreFactory>& info) {
  // Used as it stands, so two factories in one instantiation need different names: googletest
  // rejects duplicate parameter names.
  return info.param.name;
}

void StoreContract::SetUp() {
  std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // googletest reports a parameterised test as "DeleteRemovesOneKey/S3OnMoto"; cutting at the
  // slash leaves the bare test name for the lookup.
  test = test.substr(0, test.find('/'));
  auto quirk = GetParam().serverQuirks.find(test);
  if (quirk != GetParam().serverQuirks.end()) GTEST_SKIP() << quirk->second;
  auto s = GetParam().make();
  // This comes before the assertion below, since kNotSupported is an error status too and would
  // otherwise fail the test instead of skipping it.
  if (!s.ok() && s.status().code() == Code::kNotSupported) GTEST_SKIP() << s.status().message();
  ASSERT_TRUE(s.ok()) << s.status().message();
  store_ = *s;
}

void StoreContract::TearDown() {
  // The store is released before cleanup runs, so cleanup does not pull resources from under a
  // store this fixture still holds. TearDown also runs when SetUp skipped; store_ is then null and
  // reset does nothing.
  store_.reset();
  if (GetParam().cleanup) GetParam().cleanup();
}

void StoreContract::put(const std::string& key, const std::string& data) {
  BytesReader body(data);
  Status s = store_->Put(key, body);
  // A fatal assertion returns from this helper only. The calling test is marked failed but carries
  // on with its next statement.
  ASSERT_TRUE(s.ok()) << "put " << key << ": " << s.message();
}

Result<std::string> StoreContract::get(const std::string& key, int64_t off, int64_t limit) {
  auto body = store_->Get(key, off, limit);
  if (!body.ok()) return body.status();
  // The result is kept, not returned at once, so that the body is closed whether reading worked or
  // failed. A read error then reaches the caller as the returned status.
  auto data = ReadAll(**body);
  (*body)->Close();
  return data;
}

std::vector<ObjectPtr> StoreContract::listAll(const std::string& prefix, const std::string& marker) {
  std::vector<ObjectPtr> out;
  auto stream = store_->ListAll(prefix, marker);
  if (stream.ok()) {
    for (;;) {
      auto item = (*stream)->Pop();
      // An empty optional is the normal end of the stream. An item that holds a null pointer is
      // the failure marker, so the two cases have to be told apart before the entry is used.
      if (!item) break;
      if (*item == nullptr) {
        ADD_FAILURE() << "failure marker in a listing of a healthy store";
        (*stream)->Cancel();
        break;
      }
      out.push_back(std::move(*item));
    }
    EXPECT_FALSE((*stream)->cancelled()) << "a listing must end by closing its stream";
    return out;
  }
  EXPECT_TRUE(IsNotSupported(stream.status())) << stream.status().message();
  // A store that cannot stream pages instead.
  std::string m = marker;
  // The page size of 3 makes even a small listing cross page borders. The page limit ends the loop
  // for a store that keeps returning new keys without end.
  for (int page = 0; page < 10000; ++page) {
    auto entries = store_->List(prefix, m, "", 3);
    if (!entries.ok()) {
      ADD_FAILURE() << "neither ListAll nor List works: " << entries.status().message();
      return out;
    }
    bool added = false;
    for (auto& o : *entries) {
      // A store may repeat the marker as the first entry of the next page. With k1 to k5, the
      // pages could be k1 k2 k3, then k3 k4 k5, where the second k3 is dropped, then k5 alone,
      // which adds nothing and ends the loop.
      if (!out.empty() && o->Key() == out.back()->Key()) continue;  // the marker again
      // This covers the caller's own marker on the first page, when nothing is collected yet. The
      // empty check keeps the root directory entry, whose key is empty, from being taken for an
      // unset marker.
      if (!m.empty() && o->Key() == m) continue;
      m = o->Key();
      out.push_back(o);
      added = true;
    }
    if (!added) break;
  }
  return out;
}

std::vector<std::string> StoreContract::objectKeys(const std::vector<ObjectPtr>& entries) {
  std::vector<std::string> keys;
  for (const auto& o : entries) {
    // Directory entries are checked and then left out, so one list of expected keys serves both
    // filesystem and object stores. A store that did not declare listsDirectories fails here.
    if (o->IsDir()) {
      EXPECT_TRUE(GetParam().listsDirectories) << "directory entry " << o->Key();
      EXPECT_TRUE(o->Key().empty() || o->Key().back() == '/') << o->Key();
      continue;
    }
    keys.push_back(o->Key());
  }
  return keys;
}

namespace {

std::string patterned(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The same length and seed give the same bytes on each run. The arithmetic is unsigned, so it
  // wraps modulo 2^32 without undefined behaviour.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low byte of this generator repeats every 256 steps, which
    // would hide data shifted by a multiple of 256.
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

void expectStrictlyAscending(const std::vector<ObjectPtr>& entries) {
  for (size_t i = 1; i < entries.size(); ++i) {
    // std::string compares characters as unsigned bytes, so UTF-8 names sort after ASCII ones.
    // Strict less-than also catches a key listed twice; a list of zero or one entries passes.
    EXPECT_LT(entries[i - 1]->Key(), entries[i]->Key())
        << "entries " << i - 1 << " and " << i << " out of byte order";
  }
}

using test_support::FailingBody;

}  // namespace

TEST_P(StoreContract, PutThenGetGivesTheSameBytes) {
  // The sizes cover an empty object, a single byte, both sides of 32 KiB, and an object slightly
  // over 1 MiB that is no round multiple.
  const size_t sizes[] = {0, 1, 32767, 32768, 32769, 1048576 + 3};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    std::string key = "obj-" + std::to_string(n);
    std::string data = patterned(n, static_cast<unsigned>(n));
    put(key, data);
    auto got = get(key);
    ASSERT_TRUE(got.ok()) << got.status().message();
    // The strings are compared inside EXPECT_TRUE so that a mismatch prints the length and not a
    // megabyte of binary data.
    EXPECT_TRUE(*got == data) << "content differs, got " << got->size() << " bytes";
    auto head = store_->Head(key);
    ASSERT_TRUE(head.ok()) << head.status().message();
    EXPECT_EQ((*head)->Size(), static_cast<int64_t>(n));
    EXPECT_EQ((*head)->Key(), key);
    EXPECT_FALSE((*head)->IsDir());
  }
}

TEST_P(StoreContract, PutReplacesTheWholeObject) {
  // The first object is far longer than the second. A store that wrote over the start without
  // truncating would keep 99997 old bytes after "new", which the content and size checks both
  // catch.
  put("k", std::string(100000, 'o'));
  put("k", "new");
  auto got = get("k");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "new");
  EXPECT_EQ(store_->Head("k").value()->Size(), 3);
}

TEST_P(StoreContract, FailedPutLeavesTheOldObjectAndNothingElse) {
  put("k", "old content");
  // The body delivers 100000 bytes before it fails, so the store may already have written data
  // when the error arrives. That data must not replace or damage the old object.
  FailingBody body(100000);
  Status s = store_->Put("k", body);
  EXPECT_FALSE(s.ok()) << "a body that failed must fail the put";
  auto got = get("k");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "old content");
  // No temporary object is left where a listing would see it.
  EXPECT_EQ(objectKeys(listAll()), std::vector<std::string>{"k"});

  // The same failure on a key that never existed: the key must stay absent, not appear with the 10
  // bytes that were delivered.
  FailingBody body2(10);
  EXPECT_FALSE(store_->Put("fresh", body2).ok());
  EXPECT_TRUE(IsNotExist(store_->Head("fresh").status()));
  EXPECT_EQ(objectKeys(listAll()), std::vector<std::string>{"k"});
}

TEST_P(StoreContract, GetRangesFillTheRange) {
  put("six", "abcdef");
  const std::string big = patterned(300001, 7);
  put("big", big);
  struct Case {
    const char* key;
    int64_t off, limit;
    std::string want;
  };
  // A limit of 0 or -1 means up to the end, and a limit beyond the end is cut: offset 299999 with
  // limit 10 gives the last 2 of 300001 bytes. The range at 65535 starts one byte before a 64 KiB
  // border and ends at 196608, so it crosses several such borders.
  const Case cases[] = {
      {"six", 0, -1, "abcdef"},
      {"six", 0, 0, "abcdef"},
      {"six", 3, 5, "def"},
      {"six", 2, 2, "cd"},
      {"six", 0, 6, "abcdef"},
      {"six", 5, 1, "f"},
      {"six", 0, 100, "abcdef"},
      {"six", 4, -1, "ef"},
      {"big", 1, 300000, big.substr(1)},
      {"big", 65535, 131073, big.substr(65535, 131073)},
      {"big", 200000, -1, big.substr(200000)},
      {"big", 299999, 10, big.substr(299999)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " off " + std::to_string(c.off) + " limit " +
                 std::to_string(c.limit));
    auto got = get(c.key, c.off, c.limit);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->size(), c.want.size());
    EXPECT_TRUE(*got == c.want);
  }
  // A range that starts at the end holds nothing to give.
  EXPECT_FALSE(get("six", 6, 3).ok());
}

TEST_P(StoreContract, MissingObjectsAreRecognisedByIdentity) {
  put("present", "x");
  // "presen" is only the start of a stored key, and "present/x" treats a stored object as a
  // directory. Both must give the same not-exist status as a plainly absent key, whatever error
  // the backend raises underneath.
  for (const char* key : {"absent", "dir/absent", "presen", "present/x"}) {
    SCOPED_TRACE(key);
    auto head = store_->Head(key);
    ASSERT_FALSE(head.ok());
    EXPECT_TRUE(IsNotExist(head.status())) << head.status().message();
  }
  auto body = store_->Get("absent", 0, -1);
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(IsNotExist(body.status())) << body.status().message();
  // Deleting a missing key counts as success, so a caller can repeat a delete without handling a
  // special case.
  EXPECT_TRUE(store_->Delete("absent").ok());
  EXPECT_TRUE(store_->Delete("dir/absent").ok());
}

TEST_P(StoreContract, DeleteRemovesOneKey) {
  put("a", "1");
  // "ab" begins with the deleted key and "d/a" ends with it, so a delete that matched by prefix or
  // by last name component would be noticed.
  put("ab", "2");
  put("d/a", "3");
  ASSERT_TRUE(store_->Delete("a").ok());
  EXPECT_TRUE(IsNotExist(store_->Head("a").status()));
  EXPECT_TRUE(store_->Head("ab").ok());
  EXPECT_TRUE(store_->Head("d/a").ok());
  EXPECT_EQ(objectKeys(listAll()), (std::vector<std::string>{"ab", "d/a"}));
}

// Keys that break naive escaping, and "a-b" next to "a/" where byte order
// and directory order differ.
const std::vector<std::string>& awkwardKeys() {
  // No key here is also the parent directory of another: adding "a" would clash with "a/x" on a
  // store that keeps keys as files and directories.
  static const std::vector<std::string> keys = {
      "a b",   "a+b",  "100%.txt", "100%25", "what?", "x#y",   "é",     "日本/語",
      "a-b",   "a/x",  "a/y/z",    "a0",     "a.txt", "b",     "~tilde", "sp ace/in dir",
      "q=1&r", "semi;colon", "star*", "quote'", "brace{}", "caret^", "back`tick",
  };
  return keys;
}

TEST_P(StoreContract, ListingIsInByteOrderWithAwkwardNames) {
  // Each object's content names its key, so a store that mixes up two escaped names returns the
  // wrong text.
  for (const auto& k : awkwardKeys()) put(k, "content of " + k);
  auto entries = listAll();
  expectStrictlyAscending(entries);
  std::vector<std::string> want = awkwardKeys();
  // Plain byte order puts "a-b", "a.txt", "a/x" and "a0" in that sequence, because '-', '.', '/'
  // and '0' are 0x2D to 0x30. A directory walk that sorts "a" without its slash would put "a/x"
  // first.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(objectKeys(entries), want);
  for (const auto& k : awkwardKeys()) {
    SCOPED_TRACE(k);
    auto head = store_->Head(k);
    ASSERT_TRUE(head.ok()) << head.status().message();
    EXPECT_EQ((*head)->Key(), k);
    auto got = get(k);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, "content of " + k);
  }
  for (const auto& o : entries) {
    if (!o->IsDir()) {
      // The size is the 11 bytes of "content of " plus the key's length in bytes, so "a0" gives
      // 13. Directory sizes are not part of the contract.
      EXPECT_EQ(o->Size(), static_cast<int64_t>(("content of " + o->Key()).size())) << o->Key();
    }
  }
}

TEST_P(StoreContract, ListingHonoursPrefixAndMarker) {
  for (const auto& k : awkwardKeys()) put(k, "x");
  // The expected results below are filtered from this full listing, so the test checks that prefix
  // and marker agree with it.
  auto all = objectKeys(listAll());
  struct Case {
    std::string prefix, marker;
  };
  const Case cases[] = {
      {"", "a/x"}, {"a", ""}, {"a/", ""}, {"a/", "a/x"}, {"", "a"}, {"a", "a-b"},
      {"zzz", ""}, {"", "~tilde"}, {"日", ""}, {"100%", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("prefix " + c.prefix + " marker " + c.marker);
    std::vector<std::string> want;
    for (const auto& k : all) {
      // The prefix is matched as text and the marker itself is excluded: prefix "a/" with marker
      // "a/x" leaves only "a/y/z". The marker need not be a stored key, as the case with "a"
      // shows.
      if (k.compare(0, c.prefix.size(), c.prefix) == 0 && (c.marker.empty() || k > c.marker)) {
        want.push_back(k);
      }
    }
    auto entries = listAll(c.prefix, c.marker);
    expectStrictlyAscending(entries);
    // This loop looks at the raw entries, because objectKeys drops directories and they must
    // respect prefix and marker as well.
    for (const auto& o : entries) {
      EXPECT_EQ(o->Key().compare(0, c.prefix.size(), c.prefix), 0) << o->Key();
      if (!c.marker.empty()) {
        EXPECT_GT(o->Key(), c.marker);
      }
    }
    EXPECT_EQ(objectKeys(entries), want);
  }
}

TEST_P(StoreContract, ConsumerThatStopsEarlyEndsTheListing) {
  for (int i = 0; i < 300; ++i) put("many/" + std::to_string(1000 + i), "");
  auto stream = store_->ListAll("", "");
  if (!stream.ok() && IsNotSupported(stream.status())) GTEST_SKIP() << "store cannot stream";
  ASSERT_TRUE(stream.ok());
  // One entry is taken out of at least 300, so the listing still has plenty to deliver when its
  // consumer stops.
  ASSERT_TRUE((*stream)->Pop().has_value());
  (*stream)->Cancel();
  // Destroying the store joins its listing: this must not hang.
  store_.reset();
}

TEST_P(StoreContract, ReadersNeverSeeAPartialObject) {
  const std::string a(1 << 20, 'A');
  // The two versions differ in both letter and length, so a truncated read or a mix of the two
  // equals neither.
  const std::string b((1 << 20) + 4099, 'B');
  put("hot", a);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  auto reader = [&] {
    while (!done.load()) {
      auto got = get("hot");
      if (!got.ok()) {
        // A failed get counts as bad too: replacing an object must leave no moment at which the
        // key is missing.
        bad++;
        continue;
      }
      reads++;
      if (!(*got == a || *got == b)) bad++;
    }
  };
  std::thread r1(reader), r2(reader);
  for (int i = 0; i < 40; ++i) put("hot", i % 2 ? a : b);
  // Let the readers see at least a few whole objects before stopping.
  while (reads.load() < 4) std::this_thread::yield();
  // The readers leave their loop only when this is set, so it has to come before the joins.
  done = true;
  r1.join();
  r2.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_P(StoreContract, ConcurrentPutsOfDifferentKeysAllArrive) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        std::string key = "t" + std::to_string(t) + "/k" + std::to_string(i);
        BytesReader body(key);
        // A non-fatal check lets the thread go on to its remaining keys after a failure, where a
        // fatal one would return from the lambda.
        EXPECT_TRUE(store_->Put(key, body).ok()) << key;
      }
    });
  }
  for (auto& th : threads) th.join();
  auto keys = objectKeys(listAll());
  // 8 threads with 10 distinct keys each make 80 objects; a smaller count means that concurrent
  // puts lost one.
  EXPECT_EQ(keys.size(), 80u);
  auto got = get("t7/k9");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "t7/k9");
}

TEST_P(StoreContract, MultipartUploadJoinsPartsInOrder) {
  auto mp = store_->CreateMultipartUpload("mp/object");
  if (!mp.ok() && IsNotSupported(mp.status())) GTEST_SKIP() << "store has no multipart uploads";
  ASSERT_TRUE(mp.ok()) << mp.status().message();
  // Parts are at least 5 MiB, the minimum S3 sets for parts other than the last, or larger if the
  // store asks for it.
  const size_t partSize = static_cast<size_t>(std::max<int64_t>((*mp)->MinPartSize, 5 << 20));
  // Two full parts and a short one: with 5 MiB parts the total is 10498105 bytes and the third
  // part holds 12345.
  const std::string data = patterned(2 * partSize + 12345, 3);
  std::vector<std::shared_ptr<Part>> parts;
  for (int n = 1; n <= 3; ++n) {
    size_t off = static_cast<size_t>(n - 1) * partSize;
    size_t len = std::min(partSize, data.size() - off);
    auto part = store_->UploadPart("mp/object", (*mp)->UploadID, n,
                                   std::span<const char>(data.data() + off, len));
    ASSERT_TRUE(part.ok()) << part.status().message();
    EXPECT_EQ((*part)->Num, n);
    parts.push_back(*part);
  }
  ASSERT_TRUE(store_->CompleteUpload("mp/object", (*mp)->UploadID, parts).ok());
  auto got = get("mp/object");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got == data);

  auto aborted = store_->CreateMultipartUpload("mp/aborted");
  ASSERT_TRUE(aborted.ok());
  // A part is uploaded before the abort, so the test shows that data already sent does not turn
  // into an object.
  auto part = store_->UploadPart("mp/aborted", (*aborted)->UploadID, 1,
                                 std::span<const char>(data.data(), partSize));
  ASSERT_TRUE(part.ok());
  store_->AbortUpload("mp/aborted", (*aborted)->UploadID);
  EXPECT_TRUE(IsNotExist(store_->Head("mp/aborted").status()));
}

TEST_P(StoreContract, PrefixWrapperShowsOnlyItsKeys) {
  put("other", "outside");
  // "subway" starts with "sub" but not with "sub/", so it must stay outside the wrapper.
  put("subway", "outside too");
  StoragePtr w = newWithPrefix(store_, "sub/");
  EXPECT_EQ(w->String(), store_->String() + "sub/");
  BytesReader b1("one"), b2("two");
  ASSERT_TRUE(w->Put("k1", b1).ok());
  ASSERT_TRUE(w->Put("d/k2", b2).ok());

  // Looking through the inner store proves that the wrapper added the prefix on writing; the next
  // lookup proves that it removes it from returned keys.
  auto inner = store_->Head("sub/k1");
  ASSERT_TRUE(inner.ok());
  auto head = w->Head("k1");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ((*head)->Key(), "k1");
  EXPECT_TRUE(IsNotExist(w->Head("other").status()));

  auto stream = w->ListAll("", "");
  std::vector<ObjectPtr> entries;
  if (stream.ok()) {
    while (auto item = (*stream)->Pop()) {
      ASSERT_NE(*item, nullptr);
      entries.push_back(*item);
    }
  } else {
    ASSERT_TRUE(IsNotSupported(stream.status()));
    // One page of up to 1000 is enough for the two keys, so this path needs no marker loop.
    auto page = w->List("", "", "", 1000);
    ASSERT_TRUE(page.ok());
    entries = *page;
  }
  expectStrictlyAscending(entries);
  EXPECT_EQ(objectKeys(entries), (std::vector<std::string>{"d/k2", "k1"}));

  // Offset 1 with limit 1 of "two" is "w", which shows that the wrapper passes the range on
  // unchanged.
  auto body = w->Get("d/k2", 1, 1);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(ReadAll(**body).value(), "w");
  ASSERT_TRUE(w->Delete("k1").ok());
  EXPECT_TRUE(IsNotExist(store_->Head("sub/k1").status()));
  EXPECT_TRUE(store_->Head("other").ok());
}

TEST_P(StoreContract, PrefixIsPlainTextNotADirectory) {
  put("dir/a", "1");
  put("dir2/b", "2");
  put("dirt", "3");
  put("di", "4");
  // Without a trailing slash the prefix also matches "dir2/b" and "dirt", which become "2/b" and
  // "t", while "di" is too short to match. Removing the same prefix from each key keeps the order.
  StoragePtr w = newWithPrefix(store_, "dir");
  auto stream = w->ListAll("", "");
  if (!stream.ok() && IsNotSupported(stream.status())) GTEST_SKIP() << "store cannot stream";
  ASSERT_TRUE(stream.ok());
  std::vector<ObjectPtr> entries;
  while (auto item = (*stream)->Pop()) {
    ASSERT_NE(*item, nullptr);
    entries.push_back(*item);
  }
  expectStrictlyAscending(entries);
  EXPECT_EQ(objectKeys(entries), (std::vector<std::string>{"/a", "2/b", "t"}));
}

}  // namespace velk::object
