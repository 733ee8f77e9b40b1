// The prefix wrapper against a scripted store: key mapping both ways,
// markers, failure markers, foreign entries and cancellation.
#include "object/prefix.h"

#include <gtest/gtest.h>

#include <thread>

#include "fs_fixture.h"

namespace velk::object {
namespace {

using testing::Drain;
using testing::Keys;
using testing::LogCapture;

// The tests compare only keys, so the size and time are fixed.
ObjectPtr entry(const std::string& key) { return std::make_shared<obj>(key, 1, Time{}, false); }

// An object store without filesystem capabilities whose answers are set by
// the test and whose calls are recorded.
class ScriptedStore : public DefaultObjectStorage {
 public:
  std::string String() const override { return "s3://bkt/"; }
  Result<ObjectPtr> Head(const std::string& key) override {
    calls.push_back("head " + key);
    // This is the full key as the wrapper passes it down, so a test reaches it by asking for
    // "missing" under the prefix "dir/".
    if (key == "dir/missing") return ErrNotExist();
    return entry(key);
  }
  Result<Body> Get(const std::string& key, int64_t off, int64_t limit) override {
    calls.push_back("get " + key + " " + std::to_string(off) + " " + std::to_string(limit));
    return Body(std::make_unique<BytesReader>());
  }
  Status Put(const std::string& key, Reader&) override {
    calls.push_back("put " + key);
    return Status();
  }
  Status Delete(const std::string& key) override {
    calls.push_back("delete " + key);
    return Status();
  }
  Result<std::vector<ObjectPtr>> List(const std::string& prefix, const std::string& marker,
                                      const std::string& delimiter, int64_t limit) override {
    // The bars keep empty arguments visible: prefix "dir/" with no marker, no delimiter and limit
    // 1000 is recorded as "list dir/|||1000".
    calls.push_back("list " + prefix + "|" + marker + "|" + delimiter + "|" + std::to_string(limit));
    // The page is returned whatever prefix was asked for, which lets a test hand the wrapper
    // entries it should filter out.
    return page;
  }
  Result<ListStream> ListAll(const std::string& prefix, const std::string& marker) override {
    calls.push_back("listall " + prefix + "|" + marker);
    // The test and the wrapper share this queue, so a test can push, close or cancel while the
    // wrapper reads from it.
    return stream;
  }
  Result<UploadList> ListUploads(const std::string& marker) override {
    calls.push_back("uploads " + marker);
    return uploads;
  }

  std::vector<std::string> calls;
  std::vector<ObjectPtr> page;
  ListStream stream;
  UploadList uploads;
};

TEST(WithPrefix, KeysGoDownWithThePrefixAndComeBackWithout) {
  auto inner = std::make_shared<ScriptedStore>();
  withPrefix w(inner, "dir/");
  EXPECT_EQ(w.String(), "s3://bkt/dir/");
  auto head = w.Head("a.txt");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ((*head)->Key(), "a.txt");
  EXPECT_TRUE(IsNotExist(w.Head("missing").status()));
  BytesReader body("x");
  ASSERT_TRUE(w.Put("a.txt", body).ok());
  ASSERT_TRUE(w.Delete("b").ok());
  ASSERT_TRUE(w.Get("c", 5, 7).ok());
  // The recorded keys carry the prefix, while the entry returned above came back as "a.txt". The
  // offset and limit of Get pass through unchanged.
  EXPECT_EQ(inner->calls, (std::vector<std::string>{"head dir/a.txt", "head dir/missing",
                                                    "put dir/a.txt", "delete dir/b",
                                                    "get dir/c 5 7"}));
}

// An empty marker must stay empty: the first call records nothing between its bars, not "dir/".
// The marker "m" becomes "dir/m". "elsewhere" does not begin with the prefix, so it is dropped
// from the page and logged.
TEST(WithPrefix, ListMapsTheMarkerOnlyWhenThereIsOne) {
  auto inner = std::make_shared<ScriptedStore>();
  inner->page = {entry("dir/a"), entry("elsewhere"), entry("dir/b")};
  withPrefix w(inner, "dir/");
  LogCapture log;
  auto page = w.List("", "", "", 1000);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(Keys(*page), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(w.List("p", "m", "/", 10).ok());
  EXPECT_EQ(inner->calls, (std::vector<std::string>{"list dir/|||1000",
                                                    "list dir/p|dir/m|/|10"}));
  EXPECT_TRUE(log.contains("skip entry \"elsewhere\" outside the prefix \"dir/\"")) << log.text();
}

TEST(WithPrefix, ListAllRelaysInOrderWithFailureMarkersInPlace) {
  auto inner = std::make_shared<ScriptedStore>();
  // Room for 100 items lets all five be pushed before anyone reads.
  inner->stream = std::make_shared<ListQueue>(100);
  for (auto o : {entry("dir"), entry("dir/a"), ObjectPtr(), entry("xyz"), entry("dir2/b")}) {
    inner->stream->Push(o);
  }
  inner->stream->Close();
  withPrefix w(inner, "dir");
  LogCapture log;
  auto q = w.ListAll("", "m");
  ASSERT_TRUE(q.ok());
  // The prefix "dir" has no slash, so it is cut as plain text: "dir" becomes the empty key and
  // "dir2/b" becomes "2/b". The null entry has no key to cut and keeps its place, while "xyz" is
  // dropped.
  EXPECT_EQ(Keys(Drain(*q)), (std::vector<std::string>{"", "/a", "<marker>", "2/b"}));
  EXPECT_EQ(inner->calls.back(), "listall dir|dirm");
  EXPECT_TRUE(log.contains("skip entry \"xyz\" outside the prefix")) << log.text();
}

TEST(WithPrefix, ConsumerCancelReachesTheWrappedListing) {
  auto inner = std::make_shared<ScriptedStore>();
  // With only 4 places, the endless producer below soon has to wait in Push, so cancellation must
  // also wake a blocked writer.
  inner->stream = std::make_shared<ListQueue>(4);
  auto w = std::make_shared<withPrefix>(inner, "p/");
  auto q = w->ListAll("", "");
  ASSERT_TRUE(q.ok());
  std::thread producer([src = inner->stream] {
    // Push returning false is the only way out of this loop. Counting from 1000 keeps the keys in
    // byte order for as long as they have four digits.
    for (int i = 0; src->Push(entry("p/" + std::to_string(1000 + i))); ++i) {
    }
  });
  ASSERT_TRUE((*q)->Pop().has_value());
  (*q)->Cancel();
  producer.join();  // ends only when the relay has cancelled the wrapped stream
  EXPECT_TRUE(inner->stream->cancelled());
  w.reset();
}

TEST(WithPrefix, DestroyingTheWrapperEndsItsRelays) {
  auto inner = std::make_shared<ScriptedStore>();
  inner->stream = std::make_shared<ListQueue>(10);
  auto w = std::make_shared<withPrefix>(inner, "p/");
  auto q = w->ListAll("", "");
  ASSERT_TRUE(q.ok());
  w.reset();  // the relay waits on an open stream: it must be stopped and joined
  // The listing was cut short, so the consumer must find its stream cancelled and not take it for
  // a complete one.
  EXPECT_TRUE((*q)->cancelled());
}

TEST(WithPrefix, CancelledWrappedListingIsNotAFinishedOne) {
  auto inner = std::make_shared<ScriptedStore>();
  inner->stream = std::make_shared<ListQueue>(10);
  inner->stream->Push(entry("p/a"));
  withPrefix w(inner, "p/");
  auto q = w.ListAll("", "");
  ASSERT_TRUE(q.ok());
  // Waits until the entry has been relayed; cancelling earlier could lose it and make the result
  // depend on timing.
  ASSERT_EQ((*q)->Pop().value()->Key(), "a");
  inner->stream->Cancel();
  // The cancelled source becomes a failure marker, so a partial listing cannot pass for a full
  // one.
  EXPECT_EQ(Keys(Drain(*q)), std::vector<std::string>{"<marker>"});
}

// The wrapper has these methods whatever it wraps, so it has to report at run time that the store
// beneath lacks them. ScriptedStore overrides none of them.
TEST(WithPrefix, OptionalCapabilitiesOfAPlainObjectStore) {
  auto inner = std::make_shared<ScriptedStore>();
  withPrefix w(inner, "dir/");
  EXPECT_TRUE(IsNotSupported(w.Chtimes("a", Time{})));
  EXPECT_TRUE(IsNotSupported(w.Chmod("a", 0644)));
  EXPECT_TRUE(IsNotSupported(w.Chown("a", "u", "g")));
  EXPECT_TRUE(IsNotSupported(w.Symlink("t", "a")));
  EXPECT_TRUE(IsNotSupported(w.Readlink("a").status()));
  EXPECT_TRUE(IsNotSupported(w.CreateMultipartUpload("a").status()));
}

TEST(WithPrefix, ListUploadsShowsOnlyUploadsUnderThePrefix) {
  auto inner = std::make_shared<ScriptedStore>();
  // "d" is shorter than the prefix and checks that the comparison copes with that. It and
  // "other/x" must be left out.
  for (const char* k : {"dir/a", "d", "other/x", "dir/b/c"}) {
    inner->uploads.uploads.push_back(std::make_shared<PendingPart>(PendingPart{k, "id", Time{}}));
  }
  inner->uploads.nextMarker = "next";
  withPrefix w(inner, "dir/");
  auto r = w.ListUploads("m");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->uploads.size(), 2u);
  EXPECT_EQ(r->uploads[0]->Key, "a");
  EXPECT_EQ(r->uploads[1]->Key, "b/c");
  EXPECT_EQ(r->nextMarker, "next");
  // Unlike the marker of List, this one is handed down as it is, "m" and not "dir/m", and
  // nextMarker comes back unchanged too.
  EXPECT_EQ(inner->calls.back(), "uploads m");
}

}  // namespace
}  // namespace velk::object
