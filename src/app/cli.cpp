// Command-line parsing: a normalising pass that turns every accepted option
// spelling into "--name=value" (checking values as it goes), then CLI11 over
// the normalised arguments.
#include "app/cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "utils/parse.h"

namespace velk::app {

namespace {

const OptionSpec* findSpec(const std::vector<OptionSpec>& specs, const std::string& name) {
  for (const auto& s : specs) {
    if (s.Matches(name)) return &s;
  }
  return nullptr;
}

Status checkValue(const OptionSpec& spec, const std::string& flag, const std::string& value) {
  switch (spec.kind) {
    case OptionKind::kSwitch:
      if (!utils::ParseBool(value).ok()) {
        return Errorf(Code::kInvalid, "invalid boolean value {:?} for -{}: parse error", value, flag);
      }
      break;
    case OptionKind::kInt:
    case OptionKind::kInt64: {
      auto v = utils::ParseInt(value);
      if (!v.ok()) {
        bool range = v.status().message().find("out of range") != std::string::npos;
        return Errorf(Code::kInvalid, "invalid value {:?} for flag -{}: {}", value, flag,
                      range ? "value out of range" : "parse error");
      }
      break;
    }
    case OptionKind::kDuration:
      if (!utils::ParseDuration(value).ok()) {
        return Errorf(Code::kInvalid, "invalid value {:?} for flag -{}: parse error", value, flag);
      }
      break;
    default:
      break;
  }
  return Status();
}

struct Normalised {
  std::vector<std::string> tokens;  // options and the command, for CLI11
  std::vector<std::string> positionals;
  const CommandSpec* command = nullptr;
  bool version = false;
  bool help = false;
  const CommandSpec* helpFor = nullptr;
};

Result<Normalised> normalise(const std::vector<std::string>& argv) {
  const AppSpec& app = App();
  Normalised n;
  const std::vector<OptionSpec>* scope = &app.globals;
  bool positional = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (positional) {
      n.positionals.push_back(a);
      continue;
    }
    if (a == "--") {
      if (n.command == nullptr) return Status(Code::kInvalid, "no command given before \"--\"");
      positional = true;
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      std::string body = a.substr(a[1] == '-' ? 2 : 1);
      if (body.empty() || body[0] == '-' || body[0] == '=') {
        return Errorf(Code::kInvalid, "bad flag syntax: {}", a);
      }
      std::string name = body, value;
      bool hasValue = false;
      if (auto eq = body.find('='); eq != std::string::npos) {
        name = body.substr(0, eq);
        value = body.substr(eq + 1);
        hasValue = true;
      }
      const OptionSpec* spec = findSpec(*scope, name);
      if (spec == nullptr) {
        if (name == "help" || name == "h") {
          n.help = true;
          n.helpFor = n.command;
          return n;
        }
        if (n.command == nullptr && (name == "version" || name == "V")) {
          if (hasValue) {
            auto v = utils::ParseBool(value);
            if (!v.ok()) return Errorf(Code::kInvalid, "invalid boolean value {:?} for -{}: parse error", value, name);
            if (!*v) continue;
          }
          n.version = true;
          continue;
        }
        if (n.command != nullptr && findSpec(app.globals, name) != nullptr) {
          return Errorf(Code::kInvalid,
                        "flag provided but not defined: -{} (a global option goes before the command {})", name,
                        n.command->name);
        }
        return Errorf(Code::kInvalid, "flag provided but not defined: -{}", name);
      }
      if (spec->kind == OptionKind::kSwitch) {
        if (!hasValue) value = "true";
      } else if (!hasValue) {
        if (i + 1 >= argv.size()) return Errorf(Code::kInvalid, "flag needs an argument: -{}", name);
        value = argv[++i];
      }
      VELK_RETURN_IF_ERROR(checkValue(*spec, name, value));
      if (value.empty()) {
        // The parser reads "--name=" as a name still waiting for its value
        // and would take the next argument; an empty value stands alone.
        n.tokens.push_back("--" + spec->name);
        n.tokens.push_back(value);
      } else {
        n.tokens.push_back("--" + spec->name + "=" + value);
      }
      continue;
    }
    if (n.command == nullptr) {
      if (a == "help" || a == "h") {
        n.help = true;
        if (i + 1 < argv.size()) {
          n.helpFor = app.FindCommand(argv[i + 1]);
          if (n.helpFor == nullptr) return Errorf(Code::kInvalid, "No help topic for '{}'", argv[i + 1]);
        }
        return n;
      }
      const CommandSpec* cmd = app.FindCommand(a);
      if (cmd == nullptr) {
        return Errorf(Code::kInvalid, "unknown command {:?} (commands: mount, sync, copy (cp), pcopy (pcp))", a);
      }
      n.command = cmd;
      scope = &cmd->options;
      n.tokens.push_back(cmd->name);
      continue;
    }
    // The first positional argument ends the options of the command.
    positional = true;
    n.positionals.push_back(a);
  }
  return n;
}

void addOptions(CLI::App* app, const std::vector<OptionSpec>& specs,
                std::map<std::string, std::vector<std::string>>* store) {
  for (const auto& s : specs) {
    auto* vec = &(*store)[s.name];
    // Every occurrence is kept: lists use them all, scalars the last one.
    app->add_option("--" + s.name, *vec)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
  }
}

std::string optionHelpLine(const OptionSpec& s) {
  std::vector<std::string> names{s.name};
  names.insert(names.end(), s.aliases.begin(), s.aliases.end());
  std::string left;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) left += ", ";
    left += (names[i].size() == 1 ? "-" : "--") + names[i];
    if (s.kind != OptionKind::kSwitch) left += " " + s.ValueName();
  }
  std::string right = s.PlainUsage();
  if (s.kind == OptionKind::kSwitch) {
    if (s.defaultValue == "true") right += " (default: true)";
  } else if (s.kind == OptionKind::kList) {
    right += " (accepts multiple inputs)";
  } else if (!s.defaultValue.empty()) {
    right += fmt::format(" (default: {})", s.kind == OptionKind::kText ? "\"" + s.defaultValue + "\"" : s.defaultValue);
  }
  return fmt::format("   {:<40} {}\n", left, right);
}

}  // namespace

Context::Context(Scope global, Scope command, const CommandSpec* cmd, std::vector<std::string> args,
                 std::vector<std::string> raw)
    : global_(std::move(global)), command_(std::move(command)), cmd_(cmd), args_(std::move(args)), raw_(std::move(raw)) {}

std::string Context::CommandName() const { return cmd_ ? cmd_->name : ""; }

const std::vector<std::string>* Context::lookup(const std::string& name, const OptionSpec** spec) const {
  static const std::vector<std::string> kNone;
  for (const Scope* sc : {&command_, &global_}) {
    if (sc->specs == nullptr) continue;
    if (const OptionSpec* s = findSpec(*sc->specs, name)) {
      *spec = s;
      auto it = sc->given.find(s->name);
      return it == sc->given.end() ? &kNone : &it->second;
    }
  }
  *spec = nullptr;
  return &kNone;
}

std::string Context::String(const std::string& name) const {
  const OptionSpec* spec;
  const auto* vals = lookup(name, &spec);
  if (!spec) return "";
  if (!vals->empty()) return vals->back();
  return spec->kind == OptionKind::kList ? "" : spec->defaultValue;
}

bool Context::Bool(const std::string& name) const {
  const OptionSpec* spec;
  lookup(name, &spec);
  if (!spec || spec->kind != OptionKind::kSwitch) return false;
  auto v = utils::ParseBool(String(name));
  return v.ok() && *v;
}

int64_t Context::Int(const std::string& name) const {
  const OptionSpec* spec;
  lookup(name, &spec);
  if (!spec || (spec->kind != OptionKind::kInt && spec->kind != OptionKind::kInt64)) return 0;
  auto v = utils::ParseInt(String(name));
  return v.ok() ? *v : 0;
}

std::chrono::nanoseconds Context::Duration(const std::string& name) const {
  const OptionSpec* spec;
  lookup(name, &spec);
  if (!spec || spec->kind != OptionKind::kDuration) return std::chrono::nanoseconds(0);
  auto v = utils::ParseDuration(String(name));
  return v.ok() ? *v : std::chrono::nanoseconds(0);
}

std::vector<std::string> Context::StringSlice(const std::string& name) const {
  const OptionSpec* spec;
  const auto* vals = lookup(name, &spec);
  if (!spec || spec->kind != OptionKind::kList) return {};
  return *vals;
}

bool Context::IsSet(const std::string& name) const {
  const OptionSpec* spec;
  const auto* vals = lookup(name, &spec);
  return spec != nullptr && !vals->empty();
}

Result<ParseResult> ParseCommandLine(const std::vector<std::string>& argv) {
  auto norm = normalise(argv);
  if (!norm.ok()) return norm.status();
  ParseResult out;
  if (norm->version) {
    out.kind = ParseResult::kVersion;
    out.text = VersionLine() + "\n";
    return out;
  }
  if (norm->help || norm->command == nullptr) {
    out.kind = ParseResult::kHelp;
    out.text = norm->helpFor ? CommandHelp(*norm->helpFor) : AppHelp();
    return out;
  }

  const AppSpec& spec = App();
  CLI::App cli{spec.usage, spec.name};
  cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cli.set_help_flag();
  cli.require_subcommand(1);
  Context::Scope global{&spec.globals, {}};
  Context::Scope command{&norm->command->options, {}};
  addOptions(&cli, spec.globals, &global.given);
  CLI::App* sub = cli.add_subcommand(norm->command->name, norm->command->usage);
  sub->set_help_flag();
  sub->positionals_at_end();
  addOptions(sub, norm->command->options, &command.given);

  std::vector<std::string> rev(norm->tokens.rbegin(), norm->tokens.rend());
  try {
    cli.parse(rev);
  } catch (const CLI::ParseError& e) {
    return Errorf(Code::kInvalid, "{}", e.what());
  }
  // Drop the entries of options that were not given.
  for (auto* sc : {&global.given, &command.given}) {
    for (auto it = sc->begin(); it != sc->end();) {
      it = it->second.empty() ? sc->erase(it) : std::next(it);
    }
  }
  out.context = std::make_unique<Context>(std::move(global), std::move(command), norm->command, norm->positionals, argv);
  return out;
}

std::string AppHelp() {
  const AppSpec& a = App();
  std::string out = fmt::format("NAME:\n   {} - {}\n\nUSAGE:\n   {}\n\nVERSION:\n   {}\n\nCOMMANDS:\n", a.name,
                                a.usage, a.usageText, VersionLine());
  for (const auto& c : a.commands) {
    std::string names = c.name;
    for (const auto& al : c.aliases) names += ", " + al;
    std::string usage = c.usage.substr(0, c.usage.find('\n'));
    out += fmt::format("   {:<12} {}\n", names, usage);
  }
  out += fmt::format("   {:<12} {}\n", "help, h", "Shows a list of commands or help for one command");
  out += "\nGLOBAL OPTIONS:\n";
  for (const auto& o : a.globals) out += optionHelpLine(o);
  out += fmt::format("   {:<40} {}\n", "--help, -h", "show help");
  out += fmt::format("   {:<40} {}\n", "--version, -V", "print only the version");
  return out;
}

std::string CommandHelp(const CommandSpec& cmd) {
  std::string names = cmd.name;
  for (const auto& al : cmd.aliases) names += ", " + al;
  std::string out = fmt::format("NAME:\n   {} {} - {}\n\nUSAGE:\n   {} {} [command options] SRC DST\n", App().name,
                                names, cmd.usage, App().name, cmd.name);
  if (!cmd.options.empty()) {
    out += "\nOPTIONS:\n";
    for (const auto& o : cmd.options) out += optionHelpLine(o);
  }
  return out;
}

}  // namespace velk::app
