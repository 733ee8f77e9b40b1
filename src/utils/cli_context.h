// What a command's action sees of the parsed command line: option values by
// name (the command's own options answer before the global ones) and the
// positional arguments. Unknown names answer zero values.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velk::utils {

class CliContext {
 public:
  virtual ~CliContext() = default;
  virtual std::string CommandName() const = 0;
  virtual std::string String(const std::string& name) const = 0;
  virtual bool Bool(const std::string& name) const = 0;
  virtual int64_t Int(const std::string& name) const = 0;
  virtual std::chrono::nanoseconds Duration(const std::string& name) const = 0;
  virtual std::vector<std::string> StringSlice(const std::string& name) const = 0;
  // Whether the option was given on the command line (in this command's
  // scope or globally).
  virtual bool IsSet(const std::string& name) const = 0;
  virtual const std::vector<std::string>& Args() const = 0;
  // The process arguments as given (program name included).
  virtual const std::vector<std::string>& RawArgs() const = 0;
};

}  // namespace velk::utils
