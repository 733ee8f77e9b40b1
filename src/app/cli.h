// Parsing the process arguments against the command table. Go-style option
// spellings are accepted ("-threads 5", "--p=5", "-rd x", "--dryrun=false"),
// repeated scalar options keep the last value, list options take one value
// per occurrence, and options stand before the positional arguments.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/commands.h"
#include "utils/cli_context.h"
#include "utils/status.h"

namespace velk::app {

// The parsed command line as a command's action sees it.
class Context final : public utils::CliContext {
 public:
  struct Scope {
    const std::vector<OptionSpec>* specs = nullptr;
    std::map<std::string, std::vector<std::string>> given;  // canonical name -> values in order
  };

  Context(Scope global, Scope command, const CommandSpec* cmd, std::vector<std::string> args,
          std::vector<std::string> raw);

  std::string CommandName() const override;
  std::string String(const std::string& name) const override;
  bool Bool(const std::string& name) const override;
  int64_t Int(const std::string& name) const override;
  std::chrono::nanoseconds Duration(const std::string& name) const override;
  std::vector<std::string> StringSlice(const std::string& name) const override;
  bool IsSet(const std::string& name) const override;
  const std::vector<std::string>& Args() const override { return args_; }
  const std::vector<std::string>& RawArgs() const override { return raw_; }
  const CommandSpec* command() const { return cmd_; }

 private:
  // The scope that defines `name` (the command's own first), its spec, and
  // the values given there.
  const std::vector<std::string>* lookup(const std::string& name, const OptionSpec** spec) const;

  Scope global_, command_;
  const CommandSpec* cmd_;
  std::vector<std::string> args_, raw_;
};

struct ParseResult {
  enum Kind { kRun, kHelp, kVersion } kind = kRun;
  std::string text;  // help or version text for kHelp/kVersion
  std::unique_ptr<Context> context;
};

// Parses argv (program name first). Refused options, values and commands
// give an error whose text says what was wrong.
Result<ParseResult> ParseCommandLine(const std::vector<std::string>& argv);

// Help texts: the application's, or one command's.
std::string AppHelp();
std::string CommandHelp(const CommandSpec& cmd);

}  // namespace velk::app
