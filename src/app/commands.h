// The command table of velk-cli: the application record, the 30 global
// options, the four commands with their own options, and the mount
// command's 44 options.
#pragma once

#include <string>
#include <vector>

namespace velk::app {

enum class OptionKind { kText, kSwitch, kInt, kInt64, kDuration, kList };

struct OptionSpec {
  std::string name;
  std::vector<std::string> aliases;
  OptionKind kind;
  std::string defaultValue;  // as text; empty for lists
  std::string usage;
  // The name help shows for the value: the backquoted word of the usage.
  std::string ValueName() const;
  // The usage with the backquotes removed.
  std::string PlainUsage() const;
  bool Matches(const std::string& n) const;
};

struct CommandSpec {
  std::string name;
  std::vector<std::string> aliases;
  std::string usage;
  std::vector<OptionSpec> options;
  int mode = -1;  // run mode for sync/copy/pcopy; -1 for mount
};

struct AppSpec {
  std::string name;
  std::string usage;
  std::string usageText;
  std::string version;
  std::vector<OptionSpec> globals;
  std::vector<CommandSpec> commands;
  const CommandSpec* FindCommand(const std::string& name) const;
};

// The real user and group ids of the process (defaults of uid, gid, setuid
// and setgid of the mount command).
std::pair<int, int> MyUserAndGroup();

// The table the program runs with.
const AppSpec& App();

// "v1.11.0 (2fce298, 2025-12-29)": version, commit and build date.
std::string VersionLine();

}  // namespace velk::app
