// Building the run configuration from the command line.
#include "config_old/config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velk::config_old {

namespace {

// Joins the elements with single spaces: "a" and "b" give [a b], and an empty list gives [].
// Elements are not quoted, so one that holds a space reads as two.
std::string list(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

}  // namespace

// Copies the options, then parses the headers, then checks ranges, so a malformed header is
// reported before a bad number and the first failure ends the call. Option values overwrite the
// defaults of Config. UseSyncEngine compares some of them with fixed numbers, such as 10 listers
// and 5 recorders, so changing an option's default can move a plain sync to the classic engine.
// SrcPaths, Stat, SrcPrefix and DstPrefix keep their initial values here.
Result<std::shared_ptr<Config>> NewConfigFromCli(const utils::CliContext& ctx) {
  auto c = std::make_shared<Config>();
  c->Start = ctx.String("start");
  c->End = ctx.String("end");
  c->Threads = ctx.Int("threads");
  c->Listers = ctx.Int("listers");
  c->Timeout = ctx.Int("timeout");
  c->ConnectTimeout = ctx.Int("conntimeout");
  c->Dry = ctx.Bool("dryrun");
  c->DeleteSrc = ctx.Bool("delete-src");
  c->Dirs = ctx.Bool("dirs");
  c->Split = ctx.Bool("split");
  c->Shuffle = ctx.Bool("shuffle");
  c->Exclude = ctx.StringSlice("exclude");
  c->Include = ctx.StringSlice("include");
  c->ExcludeDir = ctx.StringSlice("exclude-dir");
  c->IncludeDir = ctx.StringSlice("include-dir");
  c->BWLimit = ctx.Int("bwlimit");
  c->HTTPS = ctx.Bool("https");
  c->Verbose = ctx.Bool("verbose");
  c->Quiet = ctx.Bool("quiet");
  c->NoPerms = ctx.Bool("noperms");
  c->RecordName = ctx.String("recordName");
  c->Fname = ctx.String("file");
  c->Agent = ctx.Bool("agent");
  c->Suffix = ctx.Bool("suffix");
  c->Info = ctx.Bool("info");
  c->SupportChinese = ctx.Bool("chinese");
  c->SupportUTF8 = ctx.Bool("utf8");
  c->CheckSumMethod = ctx.Int("s3-checksum");
  c->Anonymous = ctx.Int("anonymous");
  c->RecordThreads = ctx.Int("recorders");
  c->Depth = ctx.Int("depth");
  c->HTTPPort = ctx.Int("http-port");
  c->Update = ctx.Bool("update");
  c->ForceUpdate = ctx.Bool("force-update");
  // No option feeds this field; noperms sets NoPerms above and leaves this one alone.
  c->Perms = false;
  c->DeleteDst = ctx.Bool("delete-dst");
  c->Links = ctx.Bool("links");
  c->Limit = ctx.Int("limit");
  c->Manager = ctx.String("manager");
  c->Workers = ctx.StringSlice("worker");
  c->CheckAll = ctx.Bool("check-all");
  c->CheckNew = ctx.Bool("check-new");
  c->Insecure = ctx.Bool("insecure");
  c->MaxResults = ctx.Int("max-results");
  // Without the option CustomHeaders stays absent, and Run then publishes an empty table. If it is
  // given but each text is skipped by the parser, the field holds an empty map instead.
  if (ctx.IsSet("header")) {
    auto headers = internal::parseCustomHeaders(ctx.StringSlice("header"));
    if (!headers.ok()) return headers.status();
    c->CustomHeaders = std::move(headers).value();
  }

  // Pairs a value with its option name for the error message; the second loop reuses it with a
  // lower bound of 0.
  struct AtLeastOne {
    const char* name;
    int64_t value;
  };
  // List order decides which error is seen: with threads and listers both 0, only threads is
  // reported.
  for (const auto& [name, value] : {AtLeastOne{"threads", c->Threads}, AtLeastOne{"listers", c->Listers},
                                    AtLeastOne{"recorders", c->RecordThreads},
                                    AtLeastOne{"max-results", c->MaxResults}}) {
    if (value < 1) return Errorf(Code::kInvalid, "invalid value {} for --{}: must be at least 1", value, name);
  }
  // Zero passes here, since a bwlimit of 0 means unlimited; -1 is refused.
  for (const auto& [name, value] : {AtLeastOne{"timeout", c->Timeout}, AtLeastOne{"conntimeout", c->ConnectTimeout},
                                    AtLeastOne{"bwlimit", c->BWLimit}}) {
    if (value < 0) return Errorf(Code::kInvalid, "invalid value {} for --{}: must not be negative", value, name);
  }
  return c;
}

std::string Config::Describe() const {
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::string stat = Stat ? "&{...}" : "<nil>";
  // Absent headers and an empty map both print as map[], so the log line does not tell them apart.
  std::string headers = CustomHeaders ? internal::MaskedHeaders(*CustomHeaders) : "map[]";
  // Arguments are matched to the labels by position, so a new field needs its label and its
  // argument at the same place in both lists. Doubled braces print as single ones.
  return fmt::format(
      "&{{Start:{} End:{} Threads:{} Listers:{} Timeout:{} ConnectTimeout:{} Dry:{} DeleteSrc:{} "
      "Dirs:{} Split:{} Shuffle:{} Exclude:{} Include:{} ExcludeDir:{} IncludeDir:{} BWLimit:{} "
      "HTTPS:{} Verbose:{} Quiet:{} NoPerms:{} SrcPaths:{} Stat:{} SrcPrefix:{} DstPrefix:{} "
      "RecordName:{} Fname:{} Agent:{} Suffix:{} Info:{} SupportChinese:{} SupportUTF8:{} "
      "CheckSumMethod:{} Anonymous:{} RecordThreads:{} Depth:{} HTTPPort:{} Update:{} ForceUpdate:{} "
      "Perms:{} DeleteDst:{} Links:{} Limit:{} Manager:{} Workers:{} CheckAll:{} CheckNew:{} "
      "Insecure:{} MaxResults:{} CustomHeaders:{}}}",
      Start, End, Threads, Listers, Timeout, ConnectTimeout, b(Dry), b(DeleteSrc), b(Dirs), b(Split),
      b(Shuffle), list(Exclude), list(Include), list(ExcludeDir), list(IncludeDir), BWLimit, b(HTTPS),
      b(Verbose), b(Quiet), b(NoPerms), list(SrcPaths), stat, SrcPrefix, DstPrefix, RecordName, Fname,
      b(Agent), b(Suffix), b(Info), b(SupportChinese), b(SupportUTF8), CheckSumMethod, Anonymous,
      RecordThreads, Depth, HTTPPort, b(Update), b(ForceUpdate), b(Perms), b(DeleteDst), b(Links), Limit,
      Manager, list(Workers), b(CheckAll), b(CheckNew), b(Insecure), MaxResults, headers);
}

}  // namespace velk::config_old
