// Include and exclude rules, matchers and the filtering task.
#include <gtest/gtest.h>

#include "sync/filter.h"
#include "sync/mem_store.h"

namespace velk::sync {
namespace {

using testing::Entry;

TEST(SyncRules, ArgumentsTable) {
  struct Case {
    std::vector<std::string> args;
    std::string rules;
  } cases[] = {
      {{"velk-cli", "sync", "--exclude", "\\.tmp$", "a/", "b/"}, "[{exclude \\.tmp$}]"},
      {{"velk-cli", "sync", "-exclude", "x", "a/", "b/"}, "[{exclude x}]"},
      {{"velk-cli", "sync", "--exclude=x", "a/", "b/"}, "[{exclude x}]"},
      {{"velk-cli", "--include", "a", "--exclude=b", "sync"}, "[{include a} {exclude b}]"},
      // "=" forms with more or less than one "=" are passed over silently.
      {{"velk-cli", "--exclude=a=b", "sync"}, "[]"},
      {{"velk-cli", "--exclude=", "sync"}, "[]"},
      // A malformed shell pattern is left out (with a warning).
      {{"velk-cli", "--exclude", "[", "sync"}, "[]"},
      {{"velk-cli", "--exclude=[a", "sync"}, "[]"},
      // The option as the last argument has no pattern.
      {{"velk-cli", "sync", "--exclude"}, "[]"},
      // The pattern argument is scanned in its own turn as well.
      {{"velk-cli", "--exclude", "--include", "x"}, "[{exclude --include} {include x}]"},
      {{"velk-cli", "---exclude", "x"}, "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRules(parseIncludeRules(c.args)), c.rules) << ::testing::PrintToString(c.args);
  }
}

TEST(SyncRules, ShellPatternSyntax) {
  for (const char* ok : {"*.tmp", "\\.tmp$", "a?b", "[abc]", "[^a-z]x", "[\\]]", "\\*", ""}) {
    EXPECT_TRUE(ValidShellPattern(ok)) << ok;
  }
  for (const char* bad : {"[", "[a", "a\\", "[]", "[^]", "[a-]", "[-a]", "[a-\\"}) {
    EXPECT_FALSE(ValidShellPattern(bad)) << bad;
  }
}

TEST(SyncMatching, PatternModeLooksAtTheLastComponentOnly) {
  auto exps = compileExp({"\\.tmp$"});
  struct Case {
    const char* key;
    bool match;
  } cases[] = {
      {"a.tmp", true},     {"d/b.tmp", true}, {"d.tmp/x", false}, {"d.tmp/", false},
      {"", false},         {"a.tmpx", false}, {"x/y/z.tmp", true},
  };
  for (const auto& c : cases) EXPECT_EQ(findAny(c.key, exps), c.match) << c.key;
}

TEST(SyncMatching, EmptyMatchesDoNotCountAndLongestWins) {
  // "b*" matches the empty text at the start of "ab": no match.
  EXPECT_FALSE(findAny("ab", compileExp({"b*"})));
  EXPECT_TRUE(findAny("bb", compileExp({"b*"})));
  // Alternation picks the longest match (POSIX), which still is non-empty.
  EXPECT_TRUE(findAny("abcd", compileExp({"a|abc"})));
}

TEST(SyncMatching, SuffixModeComparesExtensions) {
  auto set = suffixMap({".gz", ".txt"});
  EXPECT_TRUE(FindAny("a/b.tar.gz", true, {}, set));
  EXPECT_TRUE(FindAny("x.txt", true, {}, set));
  EXPECT_FALSE(FindAny("x.txt/y", true, {}, set));
  EXPECT_FALSE(FindAny("gz", true, {}, set));
  EXPECT_FALSE(FindAny("dir/", true, {}, set));
}

TEST(SyncMatching, InvalidRegularExpressionIsFatal) {
  EXPECT_EXIT(compileExp({"a(b"}), ::testing::ExitedWithCode(1),
              "invalid regular expression `a\\(b`");
}

std::vector<std::string> drain(object::ListStream q, bool* sawMarker) {
  std::vector<std::string> keys;
  while (auto o = q->Pop()) {
    if (!*o) {
      *sawMarker = true;
      continue;
    }
    keys.push_back((*o)->Key());
  }
  return keys;
}

TEST(SyncFilter, ExcludeAndIncludeDropEntriesAndPassTheMarker) {
  auto in = std::make_shared<object::ListQueue>(100);
  for (const char* k : {"", "a.tmp", "b.txt", "d/", "d/c.tmp", "d.tmp/x", "e.txt"}) {
    in->Push(Entry(k, 1, 0, k[0] != 0 && std::string(k).back() == '/'));
  }
  in->Push(nullptr);
  in->Push(Entry("z.txt", 1, 0));
  in->Close();

  FilterSpec spec;
  spec.exclude = std::make_shared<Matchers>(RegexpEngine({"\\.tmp$"}, false));
  spec.include = std::make_shared<Matchers>(RegexpEngine({}, false));
  utils::TaskGroup tasks;
  bool marker = false;
  auto keys = drain(filter(tasks, in, spec, 0), &marker);
  tasks.Wait();
  EXPECT_EQ(keys, (std::vector<std::string>{"", "b.txt", "d/", "d.tmp/x", "e.txt"}));
  EXPECT_TRUE(marker);  // and nothing after it

  // An include pattern keeps only matching files; directories never match.
  auto in2 = std::make_shared<object::ListQueue>(100);
  for (const char* k : {"a.txt", "b.bin", "d/", "d/c.txt"}) {
    in2->Push(Entry(k, 1, 0, std::string(k).back() == '/'));
  }
  in2->Close();
  FilterSpec inc;
  inc.exclude = std::make_shared<Matchers>(RegexpEngine({}, false));
  inc.include = std::make_shared<Matchers>(RegexpEngine({"\\.txt$"}, false));
  marker = false;
  keys = drain(filter(tasks, in2, inc, 0), &marker);
  tasks.Wait();
  EXPECT_EQ(keys, (std::vector<std::string>{"a.txt", "d/c.txt"}));
  EXPECT_FALSE(marker);
}

TEST(SyncFilter, CancelledOutputEndsTheTaskAndCancelsItsInput) {
  auto in = std::make_shared<object::ListQueue>(1);
  FilterSpec spec;
  spec.exclude = std::make_shared<Matchers>();
  spec.include = std::make_shared<Matchers>();
  utils::TaskGroup tasks;
  auto out = filter(tasks, in, spec, 0);
  in->Push(Entry("a", 1, 0));
  out->Cancel();
  tasks.Wait();  // would hang if the filter kept waiting
  EXPECT_FALSE(in->Push(Entry("b", 1, 0)));
}

TEST(SyncFilter, CancelledOutputEndsTheTaskEvenWhenEverythingIsDropped) {
  auto in = std::make_shared<object::ListQueue>(1);
  FilterSpec spec;
  spec.exclude = std::make_shared<Matchers>(RegexpEngine({"x"}, false));
  spec.include = std::make_shared<Matchers>();
  utils::TaskGroup tasks;
  auto out = filter(tasks, in, spec, 0);
  out->Cancel();
  // Without noticing, the filter would read (and drop) the whole listing.
  bool refused = false;
  for (int i = 0; i < 1000 && !refused; ++i) refused = !in->Push(Entry("x" + std::to_string(i), 1, 0));
  EXPECT_TRUE(refused);
  in->Close();
  tasks.Wait();
}

}  // namespace
}  // namespace velk::sync
