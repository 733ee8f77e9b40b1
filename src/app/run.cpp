// The front end's dispatch and the program's main flow.
#include "app/run.h"

#include <cstdio>

#include <fmt/format.h>

#include "app/agent.h"
#include "lib/dosync.h"
#include "mount_lib/runfs.h"
#include "object/http_client.h"
#include "sync_old/engine.h"
#include "lib/address.h"
#include "utils/log.h"
#include "utils_old/log.h"

namespace velk::app {

namespace {

bool endsWithSlash(const std::string& s) { return !s.empty() && s.back() == '/'; }

// Errors quote addresses and option values as the user typed them: a line
// break or terminal control in them must not end the line or forge another
// one. The indented continuation lines of a multi-part error stay.
std::string escapeLines(const std::string& msg) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t brk = msg.find("\n\t", start);
    out += utils::EscapeControl(std::string_view(msg).substr(start, brk == std::string::npos ? brk : brk - start));
    if (brk == std::string::npos) return out;
    out += "\n\t";
    start = brk + 2;
  }
}

}  // namespace

bool UseSyncEngine(const config_old::Config& c, int mode) {
  return (mode == 0 || mode == 1) && c.Listers == 10 && c.RecordThreads == 5 && !c.Split && !c.Shuffle &&
         c.CheckSumMethod == 2 && c.Anonymous == -1 && c.ExcludeDir.empty() && c.IncludeDir.empty() &&
         !c.NoPerms && !c.Agent && !c.Suffix && c.RecordName.empty() && c.Depth == -1;
}

Status Run(const Context& ctx, int mode) {
  auto conf = config_old::NewConfigFromCli(ctx);
  if (!conf.ok()) return conf.status();
  auto c = *conf;
  object::InitClient(*c);
  internal::SetCustomHeaders(c->CustomHeaders ? *c->CustomHeaders : internal::HeaderMap{});

  const std::string& src = ctx.Args()[0];
  const std::string& dst = ctx.Args()[1];
  if (UseSyncEngine(*c, mode)) {
    if (ctx.IsSet("include") && !ctx.IsSet("exclude")) {
      OLOG_WARN(
          "The include option needs to be used with the exclude option, otherwise the result of the current sync "
          "may not match your expectations");
    }
    return lib::DoSync(c, src, dst, mode);
  }

  if (c->Agent) StartAgent();
  if (c->Verbose) {
    utils_old::SetLogLevel(utils::Level::Debug);
  } else if (c->Quiet) {
    utils_old::SetLogLevel(utils::Level::Error);
  }
  utils_old::InitLoggers(false);
  if (mode == 0 && (c->Split || c->Shuffle)) OLOG_FATAL("Psync doesn't support split or shuffle flag");
  OLOG_DEBUG("srcURL: {}, dstURL: {}", lib::Redact(src), lib::Redact(dst));
  if (!endsWithSlash(src) || !endsWithSlash(dst)) OLOG_FATAL("SRC and DST should both end with '/'!");
  static const char* kEngines[] = {"PSync", "Copy", "PCopy"};
  return sync_old::RunClassic(kEngines[mode], c, src, dst);
}

Status RunCommand(const Context& ctx) {
  if (ctx.Args().size() != 2) {
    OLOG_ERROR("{}", App().usageText);
    // A usage error must not look like success to a calling script.
    // An option after SRC is read as one more argument: say so.
    std::string hint;
    for (size_t i = 1; i < ctx.Args().size() && hint.empty(); ++i) {
      const std::string& a = ctx.Args()[i];
      if (a.size() > 1 && a[0] == '-') hint = fmt::format(" (options go before SRC and DST: {:?})", a);
    }
    return Errorf(Code::kInvalid, "{}: expected exactly two arguments SRC and DST, got {}{}", ctx.CommandName(),
                  ctx.Args().size(), hint);
  }
  const CommandSpec* cmd = ctx.command();
  if (cmd->mode < 0) return mount_lib::RunFS(ctx);
  return Run(ctx, cmd->mode);
}

int Main(const std::vector<std::string>& argv) {
  auto parsed = ParseCommandLine(argv);
  if (!parsed.ok()) OLOG_FATAL("Error running velk-cli: {}", escapeLines(parsed.status().message()));
  if (parsed->kind != ParseResult::kRun) {
    std::fwrite(parsed->text.data(), 1, parsed->text.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  Status st = RunCommand(*parsed->context);
  if (!st.ok()) OLOG_FATAL("Error running velk-cli: {}", escapeLines(st.message()));
  return 0;
}

}  // namespace velk::app
