// The command table: options, defaults and usage texts exactly as users see
// them in --help.
#include "app/commands.h"

#include <unistd.h>

#include <fmt/format.h>

#include "version.h"

namespace velk::app {

namespace {

using K = OptionKind;

OptionSpec opt(std::string name, std::vector<std::string> aliases, K kind, std::string def,
               std::string usage) {
  return OptionSpec{std::move(name), std::move(aliases), kind, std::move(def), std::move(usage)};
}

std::vector<OptionSpec> globalOptions() {
  return {
      opt("start", {"s"}, K::kText, "", "the first `KEY` to copy"),
      opt("end", {"e"}, K::kText, "", "the last `KEY` to copy"),
      opt("threads", {"p"}, K::kInt, "10", "number of concurrent threads"),
      opt("listers", {"l"}, K::kInt, "10", "number of list src object_old threads"),
      opt("recorders", {"rthreads"}, K::kInt, "5", "number of record threads"),
      opt("conntimeout", {}, K::kInt64, "60", "set the connection timeout(s)"),
      opt("timeout", {}, K::kInt64, "300", "set the IO idle timeout(s)"),
      opt("dryrun", {}, K::kSwitch, "false", "don't copy file"),
      opt("split", {}, K::kSwitch, "false", "Split objects into different dirs"),
      opt("shuffle", {}, K::kSwitch, "false", "Shuffle different dirs into one"),
      opt("delete-src", {"deleteSrc"}, K::kSwitch, "false", "delete objects from source after synced"),
      opt("delete-dst", {"deleteDst"}, K::kSwitch, "false", "delete extraneous objects from destination"),
      opt("s3-checksum", {}, K::kInt, "2", "0 for disable, 1 for crc32c, 2 for md5 when uploading s3 object"),
      opt("anonymous", {}, K::kInt, "-1", "0 for src anonymous, 1 for dst anonymous, 2 for both anonymous"),
      opt("exclude", {}, K::kList, "", "exclude keys containing `PATTERN` (POSIX regular expressions)"),
      opt("include", {}, K::kList, "", "only include keys containing `PATTERN` (POSIX regular expressions)"),
      opt("exclude-dir", {}, K::kList, "", "exclude dir containing `PATTERN` (POSIX regular expressions)"),
      opt("include-dir", {}, K::kList, "", "only include dir containing `PATTERN` (POSIX regular expressions)"),
      opt("bwlimit", {}, K::kInt, "0", "limit bandwidth in Mbps (default: unlimited)"),
      opt("https", {}, K::kSwitch, "false", "enable HTTPS"),
      opt("noperms", {}, K::kSwitch, "false", "disable perms"),
      opt("verbose", {"v"}, K::kSwitch, "false", "turn on debug log"),
      opt("quiet", {"q"}, K::kSwitch, "false", "change log level to ERROR"),
      opt("agent", {}, K::kSwitch, "false",
          "serve profiling endpoints and a diagnostics agent on 127.0.0.1 (classic engines)"),
      opt("suffix", {}, K::kSwitch, "false", "use match suffix algorithm when run regular expressions"),
      opt("recordName", {"rd"}, K::kText, "", "specific record file name."),
      opt("depth", {}, K::kInt, "-1", "If set limits the recursion depth to this"),
      opt("insecure", {}, K::kSwitch, "false", "disable ssl cert verify"),
      opt("max-results", {}, K::kInt64, "1000", "sets the maximum number of keys returned in the response"),
      opt("header", {"H"}, K::kList, "",
          "Custom HTTP headers to send with requests (e.g., 'If-None-Match:*')"),
  };
}

std::vector<OptionSpec> mountOptions() {
  auto [uid, gid] = MyUserAndGroup();
  std::string u = std::to_string(uid), g = std::to_string(gid);
  return {
      opt("dir-mode", {}, K::kInt, "493", "Permission bits for directories. (default: 0755)"),
      opt("file-mode", {}, K::kInt, "420", "Permission bits for files. (default: 0644)"),
      opt("cache-file-mode", {}, K::kInt, "420", "Permission bits for disk cache files. (default: 0644)"),
      opt("uid", {}, K::kInt, u, "UID owner of all inodes."),
      opt("gid", {}, K::kInt, g, "GID owner of all inodes."),
      opt("setuid", {}, K::kInt, u, "Drop root privileges and change to this user ID (defaults to --uid)."),
      opt("setgid", {}, K::kInt, g, "Drop root group and change to this group ID (defaults to --gid)."),
      opt("https", {}, K::kSwitch, "false", "enable HTTPS"),
      opt("multipart-age", {}, K::kText, "48h", "Multipart uploads older than this value will be deleted on start"),
      opt("multipart-copy-threshold", {}, K::kInt, "128",
          "Threshold for switching from single-part to multipart object copy in MB. Maximum for AWS S3 is 5 GB"),
      opt("iam-flavor", {}, K::kText, "gcp", "Instance metadata service flavor: gcp or imdsv1"),
      opt("region", {}, K::kText, "us-east-1",
          "The region to connect to. Usually this is auto-detected. Possible values: us-east-1, us-west-1, "
          "us-west-2, eu-west-1, eu-central-1, ap-southeast-1, ap-southeast-2, ap-northeast-1, sa-east-1, "
          "cn-north-1"),
      opt("memory-limit", {}, K::kInt, "1000", "Maximum memory in MB to use for data cache"),
      opt("gc-interval", {}, K::kInt, "250", "Force garbage collection after this amount of data buffer allocations"),
      opt("max-flushers", {}, K::kInt, "16", "How much parallel requests should be used for flushing changes to server"),
      opt("max-parallel-parts", {}, K::kInt, "8",
          "How much parallel requests out of the total number can be used for large part uploads. Large parts "
          "take more bandwidth so they usually require less parallelism"),
      opt("max-parallel-copy", {}, K::kInt, "16",
          "How much parallel unmodified part copy requests should be used. This limit is separate from "
          "max-flushers"),
      opt("read-ahead", {}, K::kInt, "5120", "How much data in KB should be pre-loaded with every read by default"),
      opt("small-read-count", {}, K::kInt, "4",
          "Number of last reads within a single file handle to be checked for being random"),
      opt("small-read-cutoff", {}, K::kInt, "128",
          "Maximum average size of last reads in KB to trigger \"small\" readahead"),
      opt("read-ahead-small", {}, K::kInt, "128",
          "Smaller readahead size in KB to be used when small random reads are detected"),
      opt("large-read-cutoff", {}, K::kInt, "20480",
          "Amount of linear read in KB after which the \"large\" readahead should be triggered"),
      opt("read-ahead-large", {}, K::kInt, "102400",
          "Larger readahead size in KB to be used when long linear reads are detected"),
      opt("read-ahead-parallel", {}, K::kInt, "20480",
          "Larger readahead will be triggered in parallel chunks of this size in KB"),
      opt("read-merge", {}, K::kInt, "512",
          "Two HTTP requests required to satisfy a read will be merged into one if they're at most this number "
          "of KB away"),
      opt("single-part", {}, K::kInt, "5",
          "Maximum size of an object in MB to upload it as a single part. Can't be less than 5 MB"),
      opt("part-sizes", {}, K::kText, "5:1000,25:1000,125",
          "Part sizes in MB. Total part count is always 10000 in S3. Default is 1000 5 MB parts, then 1000 25 MB "
          "parts and then 125 MB for the rest of parts"),
      opt("max-merge-copy", {}, K::kInt, "0",
          "If non-zero, allow to compose larger parts up to this number of megabytes in size from existing "
          "unchanged parts when doing server-side part copy. Must be left at 0 for Yandex S3"),
      opt("uid-attr", {}, K::kText, "uid", "User ID metadata attribute name"),
      opt("gid-attr", {}, K::kText, "gid", "Group ID metadata attribute name"),
      opt("mode-attr", {}, K::kText, "mode", "File mode (permissions & special file flags) metadata attribute name"),
      opt("rdev-attr", {}, K::kText, "rdev", "Block/character device number metadata attribute name"),
      opt("mtime-attr", {}, K::kText, "mtime", "File modification time (UNIX time) metadata attribute name"),
      opt("symlink-attr", {}, K::kText, "--symlink-target",
          "Symbolic link target metadata attribute name. Only works correctly if your S3 returns UserMetadata in "
          "listings"),
      opt("stat-cache-ttl", {}, K::kDuration, "1m0s", "How long to cache file metadata."),
      opt("http-timeout", {}, K::kDuration, "30s", "Set the timeout on HTTP requests to S3"),
      opt("retry-interval", {}, K::kDuration, "30s", "Retry unsuccessful flushes after this amount of time"),
      opt("cache-popular-threshold", {}, K::kInt, "3",
          "Value of the read counter after which a cached file is started being treated as 'popular'"),
      opt("cache-max-hits", {}, K::kInt, "6", "Maximum value of the cache read counter for a file"),
      opt("cache-age-interval", {}, K::kInt, "4096",
          "Number of reads after which read counters are decremented for all files"),
      opt("cache-age-decrement", {}, K::kInt, "1", "Decrement amount"),
      opt("cache-to-disk-hits", {}, K::kInt, "2", "Minimum value of the read counter to cache file on disk"),
      opt("max-disk-cache-fd", {}, K::kInt, "512", "Simultaneously opened cache file descriptor limit"),
      opt("f", {}, K::kSwitch, "false", "Run tovifs in foreground."),
  };
}

std::string pcopyUsage() {
  std::string chars;
  for (char c = '!'; c <= '~'; ++c) {
    if (c == '`') continue;
    if (c == '\\') chars += '\\';
    chars += c;
  }
  return "Copys S3 prefixes . Recursively copies files from the source to the destination.\n"
         "\t\t\tDefault Support " +
         chars + " ";
}

AppSpec buildApp() {
  AppSpec a;
  a.name = "velk-cli";
  a.usage = "Synchronize data between two storage systems.";
  a.usageText =
      "velk-cli [global options] command SRC DST\n"
      "    SRC and DST should be [NAME://][ACCESS_KEY:SECRET_KEY@]BUCKET[.ENDPOINT][/PREFIX]";
  a.version = VELK_VERSION;
  a.globals = globalOptions();
  a.commands = {
      CommandSpec{"mount", {}, "Mount oss to fs.", mountOptions(), -1},
      CommandSpec{"sync",
                  {},
                  "Only copy data not exist in dst.",
                  {opt("start", {"s"}, K::kText, "", "the first `KEY` to sync"),
                   opt("end", {"e"}, K::kText, "", "the last `KEY` to sync"),
                   opt("update", {}, K::kSwitch, "true", "enable update to sync")},
                  0},
      CommandSpec{"copy", {"cp"}, "Copy all the data.", {opt("info", {}, K::kSwitch, "false", "Get the summary info")}, 1},
      CommandSpec{"pcopy",
                  {"pcp"},
                  pcopyUsage(),
                  {opt("file", {"f"}, K::kText, "", "file containing a list of paths"),
                   opt("info", {"i"}, K::kSwitch, "false", "Get the summary info"),
                   opt("chinese", {"c"}, K::kSwitch, "false", "Support Chinese language(0x4e00-0x9fa5)"),
                   opt("utf8", {"u"}, K::kSwitch, "false", "Support UTF8(0x0000-0xFFFF)")},
                  2},
  };
  return a;
}

}  // namespace

std::string OptionSpec::ValueName() const {
  auto a = usage.find('`');
  if (a == std::string::npos) return "value";
  auto b = usage.find('`', a + 1);
  if (b == std::string::npos) return "value";
  return usage.substr(a + 1, b - a - 1);
}

std::string OptionSpec::PlainUsage() const {
  std::string out;
  for (char c : usage) {
    if (c != '`') out += c;
  }
  return out;
}

bool OptionSpec::Matches(const std::string& n) const {
  if (n == name) return true;
  for (const auto& a : aliases) {
    if (n == a) return true;
  }
  return false;
}

const CommandSpec* AppSpec::FindCommand(const std::string& n) const {
  for (const auto& c : commands) {
    if (c.name == n) return &c;
    for (const auto& a : c.aliases) {
      if (a == n) return &c;
    }
  }
  return nullptr;
}

std::pair<int, int> MyUserAndGroup() { return {static_cast<int>(::getuid()), static_cast<int>(::getgid())}; }

const AppSpec& App() {
  static const AppSpec app = buildApp();
  return app;
}

std::string VersionLine() { return fmt::format("{} ({}, {})", VELK_VERSION, VELK_COMMIT, VELK_BUILD_DATE); }

}  // namespace velk::app
