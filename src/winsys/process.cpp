#include "winsys/process.h"

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "winsys/kill_once.h"

namespace bm::winsys {
namespace {

// One argument by the rules of CommandLineToArgvW: backslashes are literal
// unless they precede a quote, where each one and the quote are escaped.
void appendQuoted(std::string& line, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    line += arg;
    return;
  }
  line += '"';
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      slashes++;
      continue;
    }
    if (c == '"') slashes = slashes * 2 + 1;
    line.append(slashes, '\\');
    slashes = 0;
    line += c;
  }
  line.append(slashes * 2, '\\');  // they precede the closing quote
  line += '"';
}

std::string_view nameOf(std::string_view entry) {
  // Windows keeps per-drive folders as "=C:=C:\x": the name starts after the first "=".
  size_t eq = entry.find('=', 1);
  return entry.substr(0, eq == std::string_view::npos ? entry.size() : eq);
}

}  // namespace

RunResult Run(const Context& ctx, const Command& cmd) {
  RunResult r;
  if (Error e = ctx.Err()) {
    r.error = e;
    return r;
  }
  auto started = childproc::Start(cmd);
  if (!started) {
    r.error = started.error();
    return r;
  }
  // Shared with the cancel callback, which may still be running when Run returns.
  auto guard = std::make_shared<childproc::KillOnce>(std::move(*started));
  Context::Registration reg = ctx.OnCancel([guard] { guard->Cancel(); });
  Error drained = guard->child().Drain(r.out, r.err);
  guard->Finish(ctx, drained, r);
  return r;
}

void childproc::KillOnce::Finish(const Context& ctx, const Error& read_error, RunResult& r) {
  if (read_error) Kill();
  child_->Wait();
  bool cancelled = Reaping();
  Result<uint32_t> code = child_->Reap();
  if (cancelled) {
    r.error = ctx.Err();
  } else if (read_error) {
    r.error = read_error;
  } else if (!code) {
    r.error = code.error();
  } else {
    r.exit_code = *code;
    if (*code != 0) r.error = Errorf("exit status {}", *code);
  }
}

Command HiddenCmd(Command cmd) {
  cmd.hidden = true;
  return cmd;
}

std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line;
  appendQuoted(line, program);
  for (const auto& a : args) {
    line += ' ';
    appendQuoted(line, a);
  }
  return line;
}

std::vector<std::string> MergeEnv(std::vector<std::string> base,
                                  const std::vector<std::string>& extras, bool fold_case) {
  auto same = [&](std::string_view a, std::string_view b) {
    return fold_case ? EqualFold(a, b) : a == b;
  };
  for (const auto& extra : extras) {
    std::string_view name = nameOf(extra);
    std::erase_if(base, [&](const std::string& e) { return same(nameOf(e), name); });
    base.push_back(extra);
  }
  return base;
}

}  // namespace bm::winsys
