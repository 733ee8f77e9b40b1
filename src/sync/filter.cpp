// Rules in the arguments, compiled matchers and the filtering task.
#include "sync/filter.h"

#include <cstring>

#include <fmt/format.h>

#include "utils/log.h"

namespace velk::sync {

namespace {

// One element of a bracket expression: a character or an escaped one.
// Returns false for a malformed element (missing, "-", "]" or a trailing
// escape).
bool takeClassChar(const std::string& p, size_t& i) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return false;
  }
  ++i;
  return i < p.size();  // a class must still be closed after this element
}

std::string lastComponent(const std::string& key) {
  auto pos = key.rfind('/');
  return pos == std::string::npos ? key : key.substr(pos + 1);
}

}  // namespace

// The syntax of shell-style file-name patterns: "*", "?", "\c", and bracket
// expressions "[" ["^"] ranges "]" where a range is c or c-c. glibc's fnmatch
// accepts malformed patterns as literals, so the check is done here.
bool ValidShellPattern(const std::string& p) {
  size_t i = 0;
  while (i < p.size()) {
    char ch = p[i];
    if (ch == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (ch == '[') {
      ++i;
      if (i < p.size() && p[i] == '^') ++i;
      int ranges = 0;
      for (;;) {
        if (i < p.size() && p[i] == ']' && ranges > 0) {
          ++i;
          break;
        }
        if (!takeClassChar(p, i)) return false;
        if (p[i] == '-') {
          ++i;
          if (!takeClassChar(p, i)) return false;
        }
        ++ranges;
      }
    } else {
      ++i;
    }
  }
  return true;
}

std::vector<rule> parseIncludeRules(const std::vector<std::string>& args) {
  std::vector<rule> rules;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg.rfind("--", 0) == 0) arg = arg.substr(1);
    if ((arg == "-include" || arg == "-exclude") && i + 1 < args.size()) {
      const std::string& pattern = args[i + 1];
      if (!ValidShellPattern(pattern)) {
        LOG_WARN("ignore invalid pattern: {} {}", arg, pattern);
        continue;
      }
      rules.push_back(rule{pattern, arg == "-include"});
    } else if (arg.rfind("-include=", 0) == 0 || arg.rfind("-exclude=", 0) == 0) {
      std::vector<std::string> parts;
      size_t start = 0;
      for (;;) {
        auto eq = arg.find('=', start);
        parts.push_back(arg.substr(start, eq == std::string::npos ? std::string::npos : eq - start));
        if (eq == std::string::npos) break;
        start = eq + 1;
      }
      if (parts.size() != 2 || parts[1].empty()) continue;
      if (!ValidShellPattern(parts[1])) {
        LOG_WARN("ignore invalid pattern: {}", arg);
        continue;
      }
      rules.push_back(rule{parts[1], parts[0] == "-include"});
    }
  }
  return rules;
}

std::string FormatRules(const std::vector<rule>& rules) {
  std::string out = "[";
  for (size_t i = 0; i < rules.size(); ++i) {
    if (i > 0) out += " ";
    out += fmt::format("{{{} {}}}", rules[i].include ? "include" : "exclude", rules[i].pattern);
  }
  return out + "]";
}

Regex::~Regex() {
  if (compiled_) regfree(&re_);
}

Regex::Regex(Regex&& o) noexcept : re_(o.re_), compiled_(o.compiled_) { o.compiled_ = false; }

std::unique_ptr<Regex> Regex::Compile(const std::string& pattern, std::string* err) {
  auto r = std::make_unique<Regex>();
  int rc = regcomp(&r->re_, pattern.c_str(), REG_EXTENDED);
  if (rc != 0) {
    char buf[256];
    regerror(rc, &r->re_, buf, sizeof buf);
    if (err) *err = buf;
    return nullptr;
  }
  r->compiled_ = true;
  return r;
}

bool Regex::FindNonEmpty(const std::string& text) const {
  regmatch_t m[1];
  if (regexec(&re_, text.c_str(), 1, m, 0) != 0) return false;
  return m[0].rm_eo > m[0].rm_so;
}

namespace {

std::string invalidPattern(const std::string& pattern, const std::string& err) {
  return fmt::format("invalid regular expression `{}`: {}", pattern, err);
}

}  // namespace

Expressions compileExp(const std::vector<std::string>& patterns) {
  Expressions out;
  for (const auto& p : patterns) {
    std::string err;
    auto r = Regex::Compile(p, &err);
    if (!r) LOG_FATAL("{}", invalidPattern(p, err));
    out.push_back(std::move(r));
  }
  return out;
}

Status CheckPatterns(const std::vector<std::string>& patterns, bool suffix) {
  if (suffix) return Status();  // extensions, not expressions
  for (const auto& p : patterns) {
    std::string err;
    if (!Regex::Compile(p, &err)) return Status(Code::kInvalid, invalidPattern(p, err));
  }
  return Status();
}

std::set<std::string> suffixMap(const std::vector<std::string>& patterns) {
  return std::set<std::string>(patterns.begin(), patterns.end());
}

Matchers RegexpEngine(const std::vector<std::string>& patterns, bool suffix) {
  Matchers m;
  if (suffix) {
    m.suffixes = suffixMap(patterns);
  } else {
    m.exps = compileExp(patterns);
  }
  return m;
}

bool findAny(const std::string& key, const Expressions& exps) {
  if (key.empty()) return false;
  std::string name = lastComponent(key);
  for (const auto& e : exps) {
    if (e->FindNonEmpty(name)) return true;
  }
  return false;
}

bool FindAny(const std::string& key, bool suffix, const Expressions& exps,
             const std::set<std::string>& set) {
  if (!suffix) return findAny(key, exps);
  std::string name = lastComponent(key);
  auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  return set.count(ext) > 0;
}

bool FilterSpec::Keep(const std::string& key) const {
  if (FindAny(key, suffix, exclude->exps, exclude->suffixes)) return false;
  if (hasInclude() && !FindAny(key, suffix, include->exps, include->suffixes)) return false;
  return true;
}

object::ListStream filter(utils::TaskGroup& tasks, object::ListStream in, const FilterSpec& spec,
                          size_t capacity) {
  auto out = std::make_shared<object::ListQueue>(capacity);
  const bool started = tasks.TryGo([in, out, spec] {
    while (auto o = in->Pop()) {
      // A consumer that has gone is noticed even while every entry is
      // dropped (and nothing is pushed that would fail).
      if (out->cancelled()) break;
      if (!*o) {
        out->Push(nullptr);
        break;
      }
      if (!spec.Keep((*o)->Key())) {
        LOG_DEBUG("exclude {}", (*o)->Key());
        continue;
      }
      if (!out->Push(*o)) break;
    }
    // Whatever is left upstream is not wanted any more.
    in->Cancel();
    out->Close();
  });
  if (!started) {
    // Without a thread to filter it the listing cannot be had: it ends with
    // the failure marker, so nothing is deleted on its account.
    LOG_ERROR("filter listing: {}", utils::NoThread());
    in->Cancel();
    out->Push(nullptr);
    out->Close();
  }
  return out;
}

}  // namespace velk::sync
