// The run configuration of the transfer commands (sync, copy, pcopy), built
// once per run from the command line and read by the engines and stores.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/headers.h"
#include "utils/cli_context.h"
#include "utils/status.h"

namespace velk::config_old {

// A job-status record; the command line never creates one.
struct JobStatus {
  bool Terminal = false;
  int64_t JobStatus = 0;   // JSON "status"
  std::string Process;     // JSON "processs"
  int64_t Size = 0;        // JSON "size"
  std::string CurrentFile; // JSON "currentfile"
};

struct Config {
  std::string Start;
  std::string End;
  int64_t Threads = 10;
  int64_t Listers = 10;
  int64_t Timeout = 300;         // seconds
  int64_t ConnectTimeout = 60;   // seconds
  bool Dry = false;
  bool DeleteSrc = false;
  bool Dirs = false;
  bool Split = false;
  bool Shuffle = false;
  std::vector<std::string> Exclude;
  std::vector<std::string> Include;
  std::vector<std::string> ExcludeDir;
  std::vector<std::string> IncludeDir;
  int64_t BWLimit = 0;  // Mbps, 0 = unlimited
  bool HTTPS = false;
  bool Verbose = false;
  bool Quiet = false;
  bool NoPerms = false;
  std::vector<std::string> SrcPaths;
  std::shared_ptr<JobStatus> Stat;  // always absent from the command line
  std::string SrcPrefix;
  std::string DstPrefix;
  std::string RecordName;
  std::string Fname;
  bool Agent = false;
  bool Suffix = false;
  bool Info = false;
  bool SupportChinese = false;
  bool SupportUTF8 = false;
  int64_t CheckSumMethod = 2;
  int64_t Anonymous = -1;
  int64_t RecordThreads = 5;
  int64_t Depth = -1;
  int64_t HTTPPort = 0;
  bool Update = false;
  bool ForceUpdate = false;
  bool Perms = false;
  bool DeleteDst = false;
  bool Links = false;
  int64_t Limit = 0;
  std::string Manager;
  std::vector<std::string> Workers;
  bool CheckAll = false;
  bool CheckNew = false;
  bool Insecure = false;
  int64_t MaxResults = 1000;
  std::optional<internal::HeaderMap> CustomHeaders;  // absent unless --header was given

  // "&{Start: End: Threads:10 ...}" with every field; custom header values
  // are masked.
  std::string Describe() const;
};

// Builds the configuration from a command's context. Refuses values that
// would make a run meaningless or unsafe: threads, listers, recorders or
// max-results below 1, a negative timeout, conntimeout or bwlimit, and
// malformed custom headers.
Result<std::shared_ptr<Config>> NewConfigFromCli(const utils::CliContext& ctx);

}  // namespace velk::config_old
