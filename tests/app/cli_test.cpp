// Command-line parsing, configuration building and the engine choice.
#include <gtest/gtest.h>

#include "app/cli.h"
#include "app/run.h"
#include "config_old/config.h"

namespace velk::app {
namespace {

// Puts the program name in front, as in argv, so that the cases list only what a user types after
// it.
Result<ParseResult> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "velk-cli");
  return ParseCommandLine(args);
}

// Runs the arguments through both stages, parsing and then configuration building. An error in
// either stage fails the calling test and gives null; a parse without a context, as for help or
// version, gives null too.
std::shared_ptr<config_old::Config> config(std::vector<std::string> args) {
  auto p = parse(std::move(args));
  EXPECT_TRUE(p.ok()) << p.status().message();
  if (!p.ok() || !p->context) return nullptr;
  auto c = config_old::NewConfigFromCli(*p->context);
  EXPECT_TRUE(c.ok()) << c.status().message();
  return c.ok() ? *c : nullptr;
}

// Options before the command are global, and the short and long names set one value. In
// "--threads=5 --p 7" the later one wins, giving 7. Rows that don't set threads expect the default
// of 10, while repeated excludes add up in order.
TEST(CommandLine, SpellingsRepeatsAndPositionals) {
  struct Case {
    std::vector<std::string> args;
    int64_t threads;
    std::vector<std::string> exclude;
    std::vector<std::string> positionals;
  } cases[] = {
      {{"-threads", "5", "sync", "a", "b"}, 5, {}, {"a", "b"}},
      {{"--threads=5", "--p", "7", "copy", "a", "b"}, 7, {}, {"a", "b"}},
      {{"-p=4", "cp", "a", "b"}, 4, {}, {"a", "b"}},
      {{"--exclude", "x", "--exclude=y", "-exclude", "z", "sync", "a", "b"}, 10, {"x", "y", "z"}, {"a", "b"}},
      // A list option takes one value; the rest stays positional.
      {{"sync", "a", "--exclude", "b"}, 10, {}, {"a", "--exclude", "b"}},
      {{"-threads", "0x10", "sync", "--", "-a", "b"}, 16, {}, {"-a", "b"}},
      // An empty value is a value: it must not swallow the next option or the command.
      {{"--exclude", "", "--threads", "3", "sync", "a", "b"}, 3, {""}, {"a", "b"}},
      {{"--exclude=", "sync", "a", "b"}, 10, {""}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_TRUE(p.ok()) << p.status().message();
    ASSERT_TRUE(p->context);
    // The lookup uses the long name even for rows that wrote -p, which shows that aliases are
    // stored under one option. "0x10" is read as hexadecimal, giving 16.
    EXPECT_EQ(p->context->Int("threads"), c.threads);
    EXPECT_EQ(p->context->StringSlice("exclude"), c.exclude);
    EXPECT_EQ(p->context->Args(), c.positionals);
  }
}

// Each row must fail in the parser itself, before any configuration is built. 9223372036854775808
// is one more than the largest int64_t, so it gives a range error and not a parse error.
TEST(CommandLine, RefusedInput) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--threads", "x", "sync", "a", "b"}, "invalid value \"x\" for flag -threads: parse error"},
      {{"--threads", "9223372036854775808", "sync", "a", "b"}, "value out of range"},
      {{"bogus", "a", "b"}, "unknown command \"bogus\""},
      {{"--nosuch", "sync", "a", "b"}, "flag provided but not defined: -nosuch"},
      {{"sync", "--threads", "3", "a", "b"},
       "flag provided but not defined: -threads (a global option goes before the command sync)"},
      {{"copy", "--nosuch", "a", "b"}, "flag provided but not defined: -nosuch"},
      {{"--dryrun=maybe", "sync", "a", "b"}, "invalid boolean value \"maybe\" for -dryrun"},
      {{"--threads"}, "flag needs an argument: -threads"},
      {{"mount", "--stat-cache-ttl", "5", "a", "b"}, "invalid value \"5\" for flag -stat-cache-ttl"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_FALSE(p.ok()) << c.want;
    // The wanted text is only a part of the message, so wording around it may change without
    // breaking the row.
    EXPECT_NE(p.status().message().find(c.want), std::string::npos) << p.status().message();
  }
}

TEST(CommandLine, VersionAndHelp) {
  for (auto flag : {"-V", "--version", "--V"}) {
    auto p = parse({flag});
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->kind, ParseResult::kVersion);
    // The whole text is compared, final newline included, so a new version or build stamp needs a
    // change here.
    EXPECT_EQ(p->text, "v1.11.0 (2fce298, 2025-12-29)\n");
  }
  auto h = parse({"--help"});
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->kind, ParseResult::kHelp);
  // Commands and options with a second name are listed with both, as in "copy, cp"; the search
  // covers that joined form.
  for (auto cmd : {"mount", "sync", "copy, cp", "pcopy, pcp", "--max-results", "--header value, -H value"}) {
    EXPECT_NE(h->text.find(cmd), std::string::npos) << cmd;
  }
  auto hs = parse({"help", "sync"});
  ASSERT_TRUE(hs.ok());
  EXPECT_NE(hs->text.find("enable update to sync (default: true)"), std::string::npos);
}

// The sync command declares its own start option, which hides the global one even when it is not
// given: k1 before sync leaves Start empty. The copy command has no such option and so still sees
// k1.
TEST(CommandLine, SyncOwnStartHidesTheGlobalOne) {
  auto before = config({"--start", "k1", "sync", "a", "b"});
  ASSERT_TRUE(before);
  EXPECT_EQ(before->Start, "");
  auto after = config({"--start", "k1", "sync", "-s", "k2", "--end=k9", "a", "b"});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Start, "k2");
  EXPECT_EQ(after->End, "k9");
  auto copy = config({"--start", "k1", "copy", "a", "b"});
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->Start, "k1");
  // An empty value in a separate argument counts as the value of --start; otherwise --end would be
  // taken for it and k9 would be lost.
  auto empty = config({"sync", "--start", "", "--end", "k9", "a", "b"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Start, "");
  EXPECT_EQ(empty->End, "k9");
  // With "=" and nothing after it the value is empty, and the next word, here the command name,
  // must not be used instead.
  auto emptyLast = config({"--rd=", "sync", "--end=", "a", "b"});
  ASSERT_TRUE(emptyLast);
  EXPECT_EQ(emptyLast->End, "");
  EXPECT_EQ(emptyLast->RecordName, "");
}

// Covers mount's own options, given after the command, along with the defaults of those left out.
TEST(CommandLine, MountOptionsDefaultsAndForms) {
  auto p = parse({"mount", "--dir-mode", "0700", "--f", "--stat-cache-ttl", "90s", "b.host", "/mnt"});
  ASSERT_TRUE(p.ok()) << p.status().message();
  const auto& ctx = *p->context;
  // Modes are read as octal because of the leading zero, so "0700" equals the C++ literal 0700,
  // which is 448 in decimal.
  EXPECT_EQ(ctx.Int("dir-mode"), 0700);
  EXPECT_EQ(ctx.Int("file-mode"), 0644);
  EXPECT_TRUE(ctx.Bool("f"));
  EXPECT_EQ(ctx.Duration("stat-cache-ttl"), std::chrono::seconds(90));
  EXPECT_EQ(ctx.Duration("http-timeout"), std::chrono::seconds(30));
  // This age stays a string in the context, unlike the two durations above, which are converted
  // while parsing.
  EXPECT_EQ(ctx.String("multipart-age"), "48h");
  EXPECT_EQ(ctx.String("symlink-attr"), "--symlink-target");
  // The default comes from the running process, so the expected value is asked for at run time.
  EXPECT_EQ(ctx.Int("uid"), static_cast<int64_t>(getuid()));
  // Adding or removing an option for mount, or a global one, must be matched in these two counts.
  EXPECT_EQ(App().FindCommand("mount")->options.size(), 44u);
  EXPECT_EQ(App().globals.size(), 30u);
}

// Pins the values a configuration has when no option is given. EngineChoice below depends on
// several of them, such as 10 listers and 5 recorders, because it compares values with the
// defaults.
TEST(Config, DefaultsOfAPlainSync) {
  auto c = config({"sync", "a", "b"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Listers, 10);
  EXPECT_EQ(c->RecordThreads, 5);
  EXPECT_EQ(c->CheckSumMethod, 2);
  EXPECT_EQ(c->Anonymous, -1);
  EXPECT_EQ(c->Depth, -1);
  EXPECT_EQ(c->Threads, 10);
  EXPECT_EQ(c->Timeout, 300);
  EXPECT_EQ(c->ConnectTimeout, 60);
  EXPECT_EQ(c->MaxResults, 1000);
  EXPECT_EQ(c->BWLimit, 0);
  EXPECT_TRUE(c->Update);
  EXPECT_FALSE(c->CustomHeaders.has_value());
  // The default of Update depends on the command: true for sync, false for copy. A boolean is
  // switched off with the "=false" form.
  EXPECT_FALSE(config({"copy", "a", "b"})->Update);
  EXPECT_FALSE(config({"sync", "--update=false", "a", "b"})->Update);
  EXPECT_TRUE(config({"copy", "--info", "a", "b"})->Info);
  // Here -f takes a value, the list's file name, while the option f of mount is a plain boolean.
  EXPECT_EQ(config({"pcopy", "-f", "list.txt", "a/", "b/"})->Fname, "list.txt");
}

// These values are well formed, so the parser takes them and the refusal must come from
// NewConfigFromCli. The header row has a carriage return inside its value.
TEST(Config, RefusesMeaninglessValues) {
  for (auto bad : std::vector<std::vector<std::string>>{{"--threads", "0"},
                                                         {"--listers", "-1"},
                                                         {"--recorders", "0"},
                                                         {"--max-results", "0"},
                                                         {"--timeout", "-1"},
                                                         {"--conntimeout", "-5"},
                                                         {"--bwlimit", "-1"},
                                                         {"-H", "X: a\rb"}}) {
    auto args = bad;
    // The options are global, so the command and its two addresses go behind them.
    args.insert(args.end(), {"sync", "a", "b"});
    auto p = parse(args);
    ASSERT_TRUE(p.ok());
    EXPECT_FALSE(config_old::NewConfigFromCli(*p->context).ok()) << bad[0];
  }
}

// Values of a repeated name are kept in order and trimmed: "A: 1" and "A:2" give 1 and 2. The
// entry "bad" has no colon and is dropped without an error, which leaves two names.
TEST(Config, CustomHeadersFromTheCommandLine) {
  auto c = config({"-H", "A: 1", "-H", "A:2", "-H", "bad", "--header=If-None-Match:*", "sync", "a", "b"});
  ASSERT_TRUE(c && c->CustomHeaders);
  EXPECT_EQ((*c->CustomHeaders)["A"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ((*c->CustomHeaders)["If-None-Match"], (std::vector<std::string>{"*"}));
  EXPECT_EQ(c->CustomHeaders->size(), 2u);
  std::string dump = c->Describe();
  // The dump keeps the names and the number of values, but each value is replaced by three
  // asterisks.
  EXPECT_NE(dump.find("CustomHeaders:map[A:[*** ***] If-None-Match:[***]]"), std::string::npos) << dump;
}

// Starts from a plain configuration that selects the sync engine, then changes one option at a
// time. A false result can therefore be put down to that option alone.
TEST(EngineChoice, EachClassicValueAloneSelectsTheClassicEngines) {
  auto base = config({"sync", "a", "b"});
  ASSERT_TRUE(base);
  EXPECT_TRUE(UseSyncEngine(*base, 0));
  EXPECT_TRUE(UseSyncEngine(*base, 1));
  EXPECT_FALSE(UseSyncEngine(*base, 2));
  // Values, not presence, decide: the defaults given explicitly keep the sync engine.
  EXPECT_TRUE(UseSyncEngine(*config({"--listers", "10", "--recorders=5", "--s3-checksum", "2", "--anonymous", "-1",
                                     "--depth", "-1", "--noperms=false", "copy", "a", "b"}),
                            1));
  // Each value differs from its default, as it must to have an effect: 4 recorders against 5, or 0
  // for anonymous against -1. Zero thus counts as a choice of its own.
  std::vector<std::vector<std::string>> flips = {
      {"--listers", "11"}, {"--recorders", "4"}, {"--split"},          {"--shuffle"},
      {"--s3-checksum", "0"}, {"--anonymous", "0"}, {"--exclude-dir", "x"}, {"--include-dir", "y"},
      {"--noperms"},       {"--agent"},          {"--suffix"},         {"--rd", "rec.txt"},
      {"--depth", "3"},
  };
  // Takes a copy of the row, because the command and addresses are appended to it.
  for (auto flip : flips) {
    flip.insert(flip.end(), {"copy", "a", "b"});
    auto c = config(flip);
    ASSERT_TRUE(c);
    EXPECT_FALSE(UseSyncEngine(*c, 1)) << flip[0];
  }
}

}  // namespace
}  // namespace velk::app
