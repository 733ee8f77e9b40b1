// Whole runs between in-memory stores: the merge's decision table for sync,
// sync with --update=false and copy, deletions on either side, listing
// failures, filters and dry runs.
#include <gtest/gtest.h>

#include <set>

#include "sync/mem_store.h"
#include "sync/producer.h"
#include "sync/sync.h"
#include "sync/test_support.h"

namespace velk::sync {
namespace {

using testing::Entry;
using testing::LogCapture;
using testing::MemStore;
using testing::NoSleep;
using testing::QuietConfig;
using Keys = std::set<std::string>;

// The fixture of every case: one key per situation.
//   new       only at the source
//   older     the destination's copy is older (same size)
//   newer     the destination's copy is newer (same size)
//   samesize  same time, different size
//   same      identical
//   dstonly   only at the destination
void fill(MemStore& src, MemStore& dst) {
  src.Add("new", "n", 100);
  // The prefixes tell whose bytes ended up at the destination, and both texts are seven characters
  // long so that the pair differs in time but not in size.
  src.Add("older", "s-older", 200);
  dst.Add("older", "d-older", 100);
  src.Add("newer", "s-newer", 100);
  dst.Add("newer", "d-newer", 200);
  src.Add("samesize", "abc", 100);
  dst.Add("samesize", "abcd", 100);
  src.Add("same", "same", 100);
  dst.Add("same", "same", 100);
  dst.Add("dstonly", "d", 100);
}

enum class Mode { Sync, SyncNoUpdate, Copy };
// A case sets at most one deletion flag, so the effect of each can be read from the table by
// itself.
enum class Flag { None, DeleteDst, DeleteSrc };

struct Case {
  Mode mode;
  Flag flag;
  Keys copied;        // destination now holds the source's bytes and time
  Keys srcLeft;       // what is left at the source
  bool dstOnlyKept;   // whether "dstonly" survives
  // found counts the five source keys, plus "dstonly" only when destination deletions are on.
  // deleted adds up removals on either side.
  int64_t found, skipped, deleted;
};

const Keys kAll = {"new", "older", "newer", "samesize", "same"};

// In plain Sync, "newer", "samesize" and "same" are skipped because the destination is not older.
// Without Update the size decides: "samesize" is copied, while "older" is skipped although its
// source is newer. In the Sync move, deleted is 4: three sources after their copy plus "same",
// which needs none. The move without Update removes all 5, as pairs of equal size count as equal
// there.
const Case kCases[] = {
    {Mode::Sync, Flag::None, {"new", "older"}, kAll, true, 5, 3, 0},
    {Mode::Sync, Flag::DeleteDst, {"new", "older"}, kAll, false, 6, 3, 1},
    // A newer destination is skipped even when moving; equal entries are
    // removed from the source; the same time with another size is copied
    // before the source goes.
    {Mode::Sync, Flag::DeleteSrc, {"new", "older", "samesize"}, {"newer"}, true, 5, 1, 4},
    {Mode::SyncNoUpdate, Flag::None, {"new", "samesize"}, kAll, true, 5, 3, 0},
    {Mode::SyncNoUpdate, Flag::DeleteDst, {"new", "samesize"}, kAll, false, 6, 3, 1},
    {Mode::SyncNoUpdate, Flag::DeleteSrc, {"new", "samesize"}, {}, true, 5, 0, 5},
    {Mode::Copy, Flag::None, kAll, kAll, true, 5, 0, 0},
    {Mode::Copy, Flag::DeleteDst, kAll, kAll, false, 6, 0, 1},
    {Mode::Copy, Flag::DeleteSrc, kAll, {}, true, 5, 0, 5},
};

// SyncNoUpdate is the mode in which both Update and ForceUpdate are off.
config_old::Config configFor(Mode mode, Flag flag) {
  auto c = QuietConfig();
  c.Update = mode == Mode::Sync;
  c.ForceUpdate = mode == Mode::Copy;
  c.DeleteDst = flag == Flag::DeleteDst;
  c.DeleteSrc = flag == Flag::DeleteSrc;
  return c;
}

TEST(SyncRun, DecisionTable) {
  // These two tables repeat what fill() stores and must be changed together with it.
  const std::map<std::string, std::pair<std::string, int64_t>> srcBefore = {
      {"new", {"n", 100}},          {"older", {"s-older", 200}}, {"newer", {"s-newer", 100}},
      {"samesize", {"abc", 100}},   {"same", {"same", 100}}};
  const std::map<std::string, std::pair<std::string, int64_t>> dstBefore = {
      {"older", {"d-older", 100}}, {"newer", {"d-newer", 200}}, {"samesize", {"abcd", 100}},
      {"same", {"same", 100}},     {"dstonly", {"d", 100}}};
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "case " << n++);
    // Paged and streamed listings must lead to identical results, so each case runs with both on
    // fresh stores.
    for (bool paged : {false, true}) {
      SCOPED_TRACE(paged ? "paged listings" : "streamed listings");
      MemStore::Options opt;
      opt.streaming = !paged;
      auto src = std::make_shared<MemStore>(opt);
      auto dst = std::make_shared<MemStore>(opt);
      fill(*src, *dst);
      auto conf = configFor(c.mode, c.flag);
      // Several workers finish in no fixed order, so the checks below look only at the final state
      // and the totals.
      conf.Threads = 3;
      Summary sum;
      Status st = Sync(src, dst, conf, &sum);
      EXPECT_TRUE(st.ok()) << st.ToString();

      for (const auto& [key, before] : srcBefore) {
        EXPECT_EQ(src->Has(key), c.srcLeft.count(key) > 0) << key;
        if (c.copied.count(key)) {
          EXPECT_EQ(dst->Data(key), before.first) << key;
          // The store's Put sets time 0, so this holds only if the run also set the source's time
          // on the copy.
          EXPECT_EQ(dst->MtimeOf(key), before.second) << key;
        } else if (dstBefore.count(key)) {
          // A key that was not copied must keep the destination's old bytes and time, whether it
          // was skipped or its source was deleted.
          EXPECT_EQ(dst->Data(key), dstBefore.at(key).first) << key;
          EXPECT_EQ(dst->MtimeOf(key), dstBefore.at(key).second) << key;
        } else {
          EXPECT_FALSE(dst->Has(key)) << key;
        }
      }
      EXPECT_EQ(dst->Has("dstonly"), c.dstOnlyKept);
      EXPECT_EQ(sum.found, c.found);
      // Derived from the set of keys and not listed separately in the table, so the two cannot
      // disagree.
      EXPECT_EQ(sum.copied, static_cast<int64_t>(c.copied.size()));
      EXPECT_EQ(sum.skipped, c.skipped);
      EXPECT_EQ(sum.deleted, c.deleted);
      EXPECT_EQ(sum.failed, 0);
    }
  }
}

// Calls decide() directly, without stores. The same conf is changed step by step, so each
// expectation depends on the settings made above it and the lines cannot be reordered freely.
TEST(SyncRun, DecisionRulesInOrder) {
  auto t = [](int64_t s) { return object::Time(std::chrono::seconds(s)); };
  object::obj S("k", 10, t(100), false), D("k", 10, t(100), false);
  object::obj Dolder("k", 10, t(99), false), Dnewer("k", 10, t(101), false);
  object::obj Dbigger("k", 11, t(100), false);
  auto conf = QuietConfig();
  conf.Update = true;
  EXPECT_EQ(decide(S, Dolder, conf), Decision::Copy);
  EXPECT_EQ(decide(S, Dnewer, conf), Decision::Skip);
  EXPECT_EQ(decide(S, Dbigger, conf), Decision::Skip);  // same second, size ignored
  // With CheckAll a pair equal in time and size is no longer skipped but has its contents
  // compared.
  conf.CheckAll = true;
  EXPECT_EQ(decide(S, D, conf), Decision::Compare);
  conf.CheckAll = false;
  conf.DeleteSrc = true;
  EXPECT_EQ(decide(S, Dnewer, conf), Decision::Skip);
  // The pair matches in time and size, so the source can go without a copy. One line further, size
  // 10 against 11 in the same second forces a copy first.
  EXPECT_EQ(decide(S, D, conf), Decision::DeleteSource);
  EXPECT_EQ(decide(S, Dbigger, conf), Decision::Copy);  // never deleted unseen
  conf.DeleteSrc = false;
  conf.Perms = true;
  // The two entries differ only in their permission bits, 0644 against 0600, which calls for
  // CopyPerms and not for copying the data again.
  object::file fs("k", 10, t(100), false, "u", "g", 0100644, false);
  object::file fd("k", 10, t(100), false, "u", "g", 0100600, false);
  EXPECT_EQ(decide(fs, fd, conf), Decision::CopyPerms);
  // An entry compared with itself has nothing to correct, even with Perms on.
  EXPECT_EQ(decide(fs, fs, conf), Decision::Skip);
  // From here the size decides: 10 against 11 is a copy, while equal sizes are skipped although
  // the times differ.
  conf.Update = false;
  conf.Perms = false;
  EXPECT_EQ(decide(S, Dbigger, conf), Decision::Copy);
  EXPECT_EQ(decide(S, Dnewer, conf), Decision::Skip);
  // ForceUpdate wins even for a pair that is equal in every respect.
  conf.ForceUpdate = true;
  EXPECT_EQ(decide(S, D, conf), Decision::Copy);
}

TEST(SyncRun, SubsecondTimesCompareInWholeSeconds) {
  auto src = std::make_shared<MemStore>();
  auto dst = std::make_shared<MemStore>();
  // Listings built by hand: the destination is 0.9 s older within the same
  // second, so the entries count as equal in time.
  src->SetListing({std::make_shared<object::obj>(
      "k", 1, object::Time(std::chrono::milliseconds(100900)), false)});
  dst->SetListing({std::make_shared<object::obj>(
      "k", 1, object::Time(std::chrono::milliseconds(100000)), false)});
  auto conf = QuietConfig();
  conf.Update = true;
  Summary sum;
  EXPECT_TRUE(Sync(src, dst, conf, &sum).ok());
  EXPECT_EQ(sum.skipped, 1);
  EXPECT_EQ(sum.copied, 0);
}

TEST(SyncRun, MergeOfInterleavedKeys) {
  // Source a, b, c; destination b, d: a and c copied, b compared, d deleted.
  auto src = std::make_shared<MemStore>();
  auto dst = std::make_shared<MemStore>();
  src->Add("a", "1", 10);
  src->Add("b", "2", 10);
  src->Add("c", "3", 10);
  dst->Add("b", "2", 10);
  dst->Add("d", "4", 10);
  auto conf = QuietConfig();
  conf.Update = true;
  conf.DeleteDst = true;
  Summary sum;
  ASSERT_TRUE(Sync(src, dst, conf, &sum).ok());
  EXPECT_EQ(dst->Keys(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(sum.copied, 2);
  EXPECT_EQ(sum.skipped, 1);
  EXPECT_EQ(sum.deleted, 1);
  // Each distinct key counts once: a, b, c and d. The shared "b" is not counted for both sides.
  EXPECT_EQ(sum.found, 4);
}

TEST(SyncRun, EmptySourceDeletesOnlyWhenAsked) {
  for (bool deleteDst : {false, true}) {
    auto src = std::make_shared<MemStore>();
    auto dst = std::make_shared<MemStore>();
    dst->Add("x", "1", 10);
    dst->Add("y", "2", 10);
    auto conf = QuietConfig();
    conf.DeleteDst = deleteDst;
    Summary sum;
    ASSERT_TRUE(Sync(src, dst, conf, &sum).ok());
    EXPECT_EQ(dst->Keys().size(), deleteDst ? 0u : 2u);
    // Keys that exist only at the destination enter the count only when they are to be deleted;
    // otherwise the run reports that it found nothing.
    EXPECT_EQ(sum.found, deleteDst ? 2 : 0);
  }
}

TEST(SyncRun, SummaryLineAndFailureCount) {
  NoSleep ns;
  LogCapture log;
  auto src = std::make_shared<MemStore>();
  auto dst = std::make_shared<MemStore>();
  src->Add("bad1", "x", 10);
  src->Add("bad2", "y", 10);
  src->Add("good", "z", 10);
  // Only writes of keys starting with "bad" fail, so one run holds both failures and a success.
  dst->SetFault([](const std::string& op, const std::string& key, int64_t) {
    return op == "put" && key.rfind("bad", 0) == 0 ? Status(Code::kRemote, "InternalError")
                                                   : Status();
  });
  auto conf = QuietConfig();
  conf.ForceUpdate = true;
  // No Summary is passed here: the result must be readable from the status and the log alone.
  Status st = Sync(src, dst, conf);
  EXPECT_EQ(st.message(), "Failed to handle 2 objects");
  auto lines = log.Grep("Found: ");
  ASSERT_EQ(lines.size(), 1u);
  // The copied size is 1 B, the single byte of "good"; the bytes of the failed copies are not
  // included.
  EXPECT_NE(lines[0].find("Found: 3, copied: 1, copiedSize: 1 B, checked: 0 B, deleted: 0, "
                          "Skipped: 0, failed: 2"),
            std::string::npos)
      << lines[0];
  // The failure is logged once per object, with the store's own message.
  EXPECT_EQ(log.Grep("Failed to copy object bad1: InternalError").size(), 1u);
}

TEST(SyncRun, SourceListingFailureStopsDeletionsAndFailsTheRun) {
  // The source listing fails after its first page: nothing after the failure
  // is decided, nothing more is deleted, and the run reports the failure.
  NoSleep ns;
  LogCapture log;
  MemStore::Options paged;
  paged.streaming = false;
  auto src = std::make_shared<MemStore>(paged);
  auto dst = std::make_shared<MemStore>(paged);
  for (const char* k : {"a", "c", "e", "g"}) src->Add(k, "s", 10);
  for (const char* k : {"b", "d", "f", "h"}) dst->Add(k, "d", 10);
  // With pages of two the source lists a and c, and the request with marker "c" fails, so e and g
  // are never seen.
  src->SetFault([](const std::string& op, const std::string& marker, int64_t) {
    return op == "list" && marker == "c" ? Status(Code::kNetwork, "reset") : Status();
  });
  auto conf = QuietConfig();
  conf.MaxResults = 2;
  conf.DeleteDst = true;
  conf.Update = true;
  Summary sum;
  Status st = Sync(src, dst, conf, &sum);
  EXPECT_EQ(st.message(), "listing failed, sync incomplete");
  EXPECT_TRUE(sum.listingFailed);
  // "b" lies before "c", the last key listed, so its deletion was decided
  // from a complete part of the listing; nothing after it is touched.
  EXPECT_FALSE(dst->Has("b"));
  // "d" was listed at the destination, but to know that the source lacks it the merge needs the
  // next source key after "c", and it meets the failure marker instead.
  for (const char* k : {"d", "f", "h"}) EXPECT_TRUE(dst->Has(k)) << k;
  EXPECT_TRUE(dst->Has("a"));
  // Copies decided before the failure are still carried out.
  EXPECT_TRUE(dst->Has("c"));
  EXPECT_FALSE(dst->Has("e"));
  EXPECT_EQ(log.Grep("Listing Failed, stop syncing, waiting for pending ones").size(), 1u);
  EXPECT_EQ(log.Grep("Found: ").size(), 1u);  // the summary still comes first
}

TEST(SyncRun, DestinationFailureAfterTheSourceEndedDeletesNothingMore) {
  auto src = std::make_shared<MemStore>();
  auto dst = std::make_shared<MemStore>();
  src->Add("a", "s", 10);
  // The entry for "a" matches the source in size and time, so it is skipped. The source then ends,
  // and the destination's remaining keys are handled as deletions until the null marker.
  dst->SetListing({Entry("a", 1, 10), Entry("m", 1, 10), nullptr, Entry("x", 1, 10)});
  // The objects are added as well because SetListing changes only what is listed; the deletions
  // need something to act on.
  dst->Add("m", "d", 10);
  dst->Add("x", "d", 10);
  auto conf = QuietConfig();
  conf.DeleteDst = true;
  conf.Update = true;
  Summary sum;
  Status st = Sync(src, dst, conf, &sum);
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(dst->Has("m"));  // listed before the failure: not in the source
  EXPECT_TRUE(dst->Has("x"));   // after the failure: kept
}

TEST(SyncRun, DestinationFailureStopsTheMerge) {
  auto src = std::make_shared<MemStore>();
  auto dst = std::make_shared<MemStore>();
  for (const char* k : {"a", "b", "c"}) src->Add(k, "s", 10);
  // The marker comes straight after "a", so nothing is known about "b" and "c" at the destination.
  // Even with ForceUpdate, which would copy them in any case, the merge stops.
  dst->SetListing({Entry("a", 1, 10), nullptr});
  auto conf = QuietConfig();
  conf.ForceUpdate = true;
  Summary sum;
  EXPECT_EQ(Sync(src, dst, conf, &sum).message(), "listing failed, sync incomplete");
  EXPECT_FALSE(dst->Has("c"));
}

TEST(SyncRun, ListingThatCannotStartFailsBeforeCopying) {
  auto src = std::make_shared<MemStore>();
  auto dst = std::make_shared<MemStore>();
  src->Add("a", "s", 10);
  // Only the destination's listing fails; the source's would work. Both must have started before
  // anything is copied.
  dst->SetFault([](const std::string& op, const std::string&, int64_t) {
    return op == "list" ? Status(Code::kAuth, "AccessDenied") : Status();
  });
  auto conf = QuietConfig();
  Status st = Sync(src, dst, conf);
  // The store's name is put in front of the error.
  EXPECT_EQ(st.message(), "list mem://test/: AccessDenied");
  EXPECT_EQ(dst->puts.load(), 0);
}

// The listing from --start begins after the start key, which comes from a
// head of its own: a head that fails (not "does not exist") must not leave
// the key out of the source's listing, or --delete-dst would delete it.
TEST(SyncRun, StartKeyThatCannotBeLookedAtFailsBeforeDeleting) {
  auto src = std::make_shared<MemStore>();
  auto dst = std::make_shared<MemStore>();
  src->Add("b", "s", 10);
  src->Add("c", "s", 10);
  dst->Add("b", "s", 10);
  // Only the source's head of "b" fails, and with an error other than "does not exist". Treated as
  // absent, "b" would seem to exist only at the destination.
  src->SetFault([](const std::string& op, const std::string& key, int64_t) {
    return op == "head" && key == "b" ? Status(Code::kRemote, "InternalError") : Status();
  });
  auto conf = QuietConfig();
  conf.Start = "b";
  conf.DeleteDst = true;
  Status st = Sync(src, dst, conf);
  EXPECT_EQ(st.message(), "list mem://test/: head b: InternalError");
  EXPECT_TRUE(dst->Has("b"));
  // The store counts each call to Delete, even one that fails or finds nothing, so zero means that
  // no deletion was attempted.
  EXPECT_EQ(dst->deletes.load(), 0);
}

TEST(SyncRun, ExcludedKeysAreNeitherCopiedNorDeleted) {
  auto src = std::make_shared<MemStore>();
  auto dst = std::make_shared<MemStore>();
  src->Add("a.tmp", "s", 10);
  src->Add("b", "s", 10);
  src->Add("d.tmp/x", "s", 10);
  dst->Add("x.tmp", "d", 10);
  dst->Add("y", "d", 10);
  auto conf = QuietConfig();
  conf.DeleteDst = true;
  conf.Update = true;
  // The filter applies to both listings: "a.tmp" is not copied, and "x.tmp" is not taken for a key
  // missing at the source. "y" is deleted as usual, and "d.tmp/x" is copied because only its last
  // component, "x", is matched.
  conf.Exclude = {"\\.tmp$"};
  Summary sum;
  ASSERT_TRUE(Sync(src, dst, conf, &sum).ok());
  EXPECT_EQ(dst->Keys(), (std::vector<std::string>{"b", "d.tmp/x", "x.tmp"}));
}

TEST(SyncRun, DryRunChangesNothingAndSaysWhatItWouldDo) {
  LogCapture log;
  auto src = std::make_shared<MemStore>();
  auto dst = std::make_shared<MemStore>();
  src->Add("a", "12345", 10);
  dst->Add("z", "d", 10);
  auto conf = QuietConfig();
  conf.Dry = true;
  conf.DeleteDst = true;
  conf.DeleteSrc = true;
  Summary sum;
  ASSERT_TRUE(Sync(src, dst, conf, &sum).ok());
  EXPECT_EQ(src->Keys(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(dst->Keys(), (std::vector<std::string>{"z"}));
  // Both stores have the same name, so in the lines below only the key tells the sides apart: "a"
  // is the source's, "z" the destination's.
  EXPECT_EQ(log.Grep("Will copy a (5 bytes), DeleteSrc: true, DeleteDst: true").size(), 1u);
  EXPECT_EQ(log.Grep("Will delete a from mem://test/").size(), 1u);
  EXPECT_EQ(log.Grep("Will delete z from mem://test/").size(), 1u);
  // The totals count what was done, not what was announced.
  EXPECT_EQ(sum.copied, 0);
  EXPECT_EQ(sum.deleted, 0);
}

TEST(SyncRun, MovingDirectoriesRemovesThemAfterTheirFilesDeepestFirst) {
  auto src = std::make_shared<MemStore>();
  auto dst = std::make_shared<MemStore>();
  src->AddDir("", 10);
  src->AddDir("d/", 10);
  src->AddDir("d/e/", 10);
  src->Add("d/e/f", "1", 10);
  src->Add("d/g", "2", 10);
  std::vector<std::string> order;
  // Deletions may come from several workers at once, and the store calls its fault hook without
  // holding its own lock, so the list needs a mutex of its own.
  std::mutex mu;
  src->SetFault([&](const std::string& op, const std::string& key, int64_t) {
    // The hook only records the order; it returns OK below, so each deletion goes ahead.
    if (op == "delete") {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(key);
    }
    return Status();
  });
  auto conf = QuietConfig();
  conf.DeleteSrc = true;
  conf.ForceUpdate = true;
  conf.Threads = 4;
  Summary sum;
  Status st = Sync(src, dst, conf, &sum);
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_EQ(sum.failed, 0);
  EXPECT_EQ(src->Keys(), (std::vector<std::string>{""}));  // the root stays
  // Four deletions: two files and two directories, and none for the root. The files may go in
  // either order, so only the last two places are checked; "d/e/" must go before "d/", which
  // contains it.
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[2], "d/e/");
  EXPECT_EQ(order[3], "d/");
  // The root's empty key is not created at the destination either.
  EXPECT_EQ(dst->Keys(), (std::vector<std::string>{"d/", "d/e/", "d/e/f", "d/g"}));
}

TEST(SyncRun, DirectoryStillHoldingEntriesIsAWarning) {
  LogCapture log;
  auto src = std::make_shared<MemStore>();
  auto dst = std::make_shared<MemStore>();
  src->AddDir("d/", 10);
  src->Add("d/keep", "1", 10);
  dst->Add("d/keep", "newer", 20);  // skipped: stays at the source
  src->SetFault([&](const std::string& op, const std::string& key, int64_t) {
    // The store itself would remove a directory whatever lies under it, so the hook stands in for
    // a file system that refuses with ENOTEMPTY.
    if (op == "delete" && key == "d/") return Status(Code::kIO, "directory not empty", ENOTEMPTY);
    return Status();
  });
  auto conf = QuietConfig();
  conf.DeleteSrc = true;
  conf.Update = true;
  Summary sum;
  // The skipped file is a normal outcome of a move with Update, so the directory left behind must
  // neither fail the run nor add to failed; one log line reports it.
  EXPECT_TRUE(Sync(src, dst, conf, &sum).ok());
  EXPECT_EQ(sum.failed, 0);
  EXPECT_TRUE(src->Has("d/"));
  EXPECT_EQ(log.Grep("directory not empty").size(), 1u);
}

TEST(SyncRun, MovedDirectoryGoesEvenWhenTheDestinationsIsNewer) {
  auto src = std::make_shared<MemStore>();
  auto dst = std::make_shared<MemStore>();
  src->AddDir("d/", 10);
  src->Add("d/a", "a", 10);
  // Time 20 against 10: for a file this would mean Skip, and the source would stay. A directory
  // holds no data that could be lost, so it is removed once "d/a" has been moved.
  dst->AddDir("d/", 20);
  auto conf = QuietConfig();
  conf.DeleteSrc = true;
  conf.Update = true;
  Summary sum;
  ASSERT_TRUE(Sync(src, dst, conf, &sum).ok());
  EXPECT_TRUE(src->Keys().empty());
  EXPECT_EQ(dst->Data("d/a"), "a");
  EXPECT_EQ(sum.failed, 0);
}

}  // namespace
}  // namespace velk::sync
