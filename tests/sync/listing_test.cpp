// Ordered listings: the pager with its retries and checks, start and end
// keys, streaming stores.
#include <gtest/gtest.h>

#include "sync/listing.h"
#include "sync/mem_store.h"
#include "utils/retry.h"

namespace velk::sync {
namespace {

using testing::Entry;
using testing::MemStore;

// For as long as it lives, the sleeper is one that returns at once, so the pager's retries cost no
// real time. The destructor sets it back to null, so the lambda does not stay installed for later
// tests.
struct NoSleep {
  NoSleep() { utils::SetSleeper([](std::chrono::milliseconds) {}); }
  ~NoSleep() { utils::SetSleeper(nullptr); }
};

// The default page size of 2 makes even a short key list span several pages, so the marker
// handling between pages is exercised.
config_old::Config quietConfig(int64_t maxResults = 2) {
  config_old::Config c;
  c.Quiet = true;
  c.MaxResults = maxResults;
  return c;
}

// The keys listed, with "<fail>" for the failure marker.
std::vector<std::string> collect(object::ListStream q) {
  // The loop tests the optional that Pop returns, not the pointer inside it: a null entry is the
  // failure marker and is recorded, and only an empty optional ends the listing.
  std::vector<std::string> out;
  while (auto o = q->Pop()) out.push_back(*o ? (*o)->Key() : "<fail>");
  return out;
}

// With streaming false the store's ListAll answers "not supported", which leaves the engine only
// the paged List. Each key gets a one-byte body and time 0, since just the keys matter here.
std::shared_ptr<MemStore> store(bool streaming, std::vector<std::string> keys) {
  MemStore::Options opt;
  opt.streaming = streaming;
  auto s = std::make_shared<MemStore>(opt);
  for (const auto& k : keys) s->Add(k, "x", 0);
  return s;
}

TEST(SyncListing, PagedAndStreamedListingsGiveTheSameKeysWithStartAndEnd) {
  NoSleep ns;
  std::vector<std::string> keys = {"a", "b", "c", "d", "e", "f", "g"};
  struct Case {
    std::string start, end;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", keys},
      {"c", "", {"c", "d", "e", "f", "g"}},       // start is listed first
      {"bb", "", {"c", "d", "e", "f", "g"}},      // a missing start key is not
      {"", "d", {"a", "b", "c", "d"}},            // end is inclusive
      {"b", "e", {"b", "c", "d", "e"}},
      {"e", "b", {}},                               // nothing lies after the end
  };
  for (bool streaming : {false, true}) {
    for (const auto& c : cases) {
      // The config is declared before the engine and so is destroyed after it.
      config_old::Config conf = quietConfig();
      Engine e(conf);
      auto s = store(streaming, keys);
      auto q = ListAll(e, s, c.start, c.end);
      ASSERT_TRUE(q.ok());
      EXPECT_EQ(collect(q.value()), c.want)
          << "streaming=" << streaming << " start=" << c.start << " end=" << c.end;
      // The store and the queue are destroyed before the engine, being declared later, so the
      // listing tasks are brought to an end here first.
      e.tasks.Wait();
    }
  }
}

TEST(SyncListing, MarkerReturnedAgainIsNotListedTwice) {
  config_old::Config conf = quietConfig(2);
  Engine e(conf);
  auto s = store(false, {});
  // Pages of two where the store repeats the marker first, as some do.
  s->SetListing({Entry("a", 1, 0), Entry("b", 1, 0), Entry("c", 1, 0), Entry("d", 1, 0)});
  auto inner = s;
  // Wraps the store so that each page after the first begins with its own marker. With a limit of
  // 2 the pages are [a b], [b c], [c d] and [d]; the last holds nothing but the marker, so the
  // pager must also stop on such a page.
  class MarkerRepeater : public object::DefaultObjectStorage {
   public:
    explicit MarkerRepeater(std::shared_ptr<MemStore> m) : m_(std::move(m)) {}
    std::string String() const override { return "rep://"; }
    Result<Body> Get(const std::string&, int64_t, int64_t) override { return ErrNotSupported(); }
    Status Put(const std::string&, Reader&) override { return ErrNotSupported(); }
    Status Delete(const std::string&) override { return ErrNotSupported(); }
    Result<std::vector<object::ObjectPtr>> List(const std::string& p, const std::string& marker,
                                                const std::string& d, int64_t limit) override {
      auto r = m_->List(p, marker, d, limit);
      if (!r.ok() || marker.empty()) return r;
      auto page = r.value();
      page.insert(page.begin(), Entry(marker, 1, 0));
      // The repeated marker takes up a place in the page: [c d] with "b" in front is cut to [b c],
      // and "d" comes with the next request.
      if (static_cast<int64_t>(page.size()) > limit) page.resize(static_cast<size_t>(limit));
      return page;
    }

   private:
    std::shared_ptr<MemStore> m_;
  };
  auto q = ListAll(e, std::make_shared<MarkerRepeater>(inner), "", "");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(collect(q.value()), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(SyncListing, KeysOutOfOrderEndWithTheFailureMarker) {
  for (bool streaming : {false, true}) {
    config_old::Config conf = quietConfig(2);
    Engine e(conf);
    auto s = store(streaming, {});
    // "b" after "c" goes backwards. Paged by two, the break falls between the pages [a c] and [b
    // d], so the order has to be checked across pages too; "d" is not delivered although it would
    // sort correctly again.
    s->SetListing({Entry("a", 1, 0), Entry("c", 1, 0), Entry("b", 1, 0), Entry("d", 1, 0)});
    auto q = ListAll(e, s, "", "");
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(collect(q.value()), (std::vector<std::string>{"a", "c", "<fail>"}))
        << "streaming=" << streaming;
  }
}

TEST(SyncListing, PageRetriedThreeTimesThenFailureMarker) {
  NoSleep ns;
  config_old::Config conf = quietConfig(2);
  Engine e(conf);
  auto s = store(false, {"a", "b", "c", "d"});
  std::atomic<int> failures{0};
  s->SetFault([&](const std::string& op, const std::string& marker, int64_t) -> Status {
    // Marker "b" asks for the second page, as the first holds "a" and "b". The first request has
    // an empty marker and succeeds, so ListAll itself returns OK and the failure shows up only in
    // the stream.
    if (op == "list" && marker == "b") {
      ++failures;
      return Status(Code::kNetwork, "connection reset");
    }
    return Status();
  });
  auto q = ListAll(e, s, "", "");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(collect(q.value()), (std::vector<std::string>{"a", "b", "<fail>"}));
  EXPECT_EQ(failures.load(), 4);  // the call and three retries
}

TEST(SyncListing, PageThatRecoversOnRetryListsEverything) {
  NoSleep ns;
  config_old::Config conf = quietConfig(2);
  Engine e(conf);
  auto s = store(false, {"a", "b", "c", "d", "e"});
  std::atomic<int> failures{0};
  s->SetFault([&](const std::string& op, const std::string& marker, int64_t) -> Status {
    // The postfix increment lets calls one and two fail and the third pass, which is within the
    // three retries.
    if (op == "list" && marker == "b" && failures++ < 2) return Status(Code::kNetwork, "reset");
    return Status();
  });
  auto q = ListAll(e, s, "", "");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(collect(q.value()), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(SyncListing, FirstPageFailureIsReturned) {
  config_old::Config conf = quietConfig(2);
  Engine e(conf);
  auto s = store(false, {"a"});
  s->SetFault([](const std::string& op, const std::string&, int64_t) {
    return op == "list" ? Status(Code::kAuth, "access denied") : Status();
  });
  // The first page is fetched before ListAll returns, so its error comes back as the status, with
  // the message unchanged, and not as a marker in a stream.
  auto q = ListAll(e, s, "", "");
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.status().message(), "access denied");
}

TEST(SyncListing, ConsumerThatStopsEarlyEndsTheListingTasks) {
  for (bool streaming : {false, true}) {
    config_old::Config conf = quietConfig(1);
    Engine e(conf);
    std::vector<std::string> keys;
    // Padding to four digits makes byte order equal to numeric order: "k0002" sorts before
    // "k0010", whereas "k2" would sort after "k10".
    for (int i = 0; i < 1000; ++i) keys.push_back(fmt::format("k{:04}", i));
    auto s = store(streaming, keys);
    auto q = ListAll(e, s, "", "");
    ASSERT_TRUE(q.ok());
    ASSERT_TRUE(q.value()->Pop().has_value());
    // After one key out of 1000 the producers still have far more to push than a queue holds, so
    // they can finish only by noticing the cancel.
    q.value()->Cancel();
    e.tasks.Wait();  // hangs if the pager or relay keeps waiting on a full queue
  }
}

}  // namespace
}  // namespace velk::sync
