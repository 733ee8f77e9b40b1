// Include and exclude filters of the sync engine: the rules found in the
// process arguments, the compiled matchers and the filtering task.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <regex.h>

#include "object/storage.h"
#include "utils/task_group.h"

namespace velk::sync {

// One include or exclude rule found in the process arguments.
struct rule {
  std::string pattern;
  bool include = false;
};

// The rules in the arguments, in argument order ("--x" is read as "-x").
// Malformed shell-style patterns are left out with a warning.
std::vector<rule> parseIncludeRules(const std::vector<std::string>& args);
// "[{include \.txt$} {exclude a}]" for the log line.
std::string FormatRules(const std::vector<rule>& rules);
// Whether `pattern` is a well-formed shell-style file-name pattern.
bool ValidShellPattern(const std::string& pattern);

// One compiled POSIX extended expression (leftmost-longest), freed with it.
class Regex {
 public:
  Regex() = default;
  ~Regex();
  Regex(Regex&& o) noexcept;
  Regex& operator=(Regex&&) = delete;
  Regex(const Regex&) = delete;
  // Compiles `pattern`; on failure returns the compiler's message.
  static std::unique_ptr<Regex> Compile(const std::string& pattern, std::string* err);
  // Whether the expression finds a non-empty match in `text`.
  bool FindNonEmpty(const std::string& text) const;

 private:
  regex_t re_{};
  bool compiled_ = false;
};

using Expressions = std::vector<std::unique_ptr<Regex>>;

// Compiles every pattern; an invalid one ends the process with
// "invalid regular expression `%s`: %s".
Expressions compileExp(const std::vector<std::string>& patterns);
std::set<std::string> suffixMap(const std::vector<std::string>& patterns);

// The matchers of one option list: a set of extensions in suffix mode, else
// compiled expressions.
struct Matchers {
  Expressions exps;
  std::set<std::string> suffixes;
};
Matchers RegexpEngine(const std::vector<std::string>& patterns, bool suffix);
// The error RegexpEngine would end the process with, for a caller that wants
// to refuse bad patterns before it has done anything.
Status CheckPatterns(const std::vector<std::string>& patterns, bool suffix);

// Pattern mode: whether any expression finds a non-empty match in the key's
// last path component (empty for a directory key, which never matches).
bool findAny(const std::string& key, const Expressions& exps);
// Suffix mode compares the last component's extension with the set.
bool FindAny(const std::string& key, bool suffix, const Expressions& exps,
             const std::set<std::string>& set);

// What filter() drops: excluded entries, and with include matchers present
// entries that match none of them.
struct FilterSpec {
  std::shared_ptr<const Matchers> include;
  std::shared_ptr<const Matchers> exclude;
  bool suffix = false;
  bool hasInclude() const {
    return suffix ? !include->suffixes.empty() : !include->exps.empty();
  }
  bool Keep(const std::string& key) const;
};

// Starts one filtering task in `tasks` between `in` and the returned stream.
// A failure marker is passed on and ends the task. When the consumer cancels
// the output, the task cancels its input.
object::ListStream filter(utils::TaskGroup& tasks, object::ListStream in, const FilterSpec& spec,
                          size_t capacity);

}  // namespace velk::sync
