// A stand-in for Windows PowerShell: takes the program's exact command line,
// decodes the script, answers the program's own scripts from the simulated PC
// (known_scripts.h) and otherwise runs the few statements it knows, one per
// line. Anything else fails loudly, as a script error would.

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "base/base64.h"
#include "base/text.h"
#include "base/utf16.h"
#include "known_scripts.h"
#include "winsys/env.h"
#include "winsys/powershell.h"

namespace {

void write(FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);  // the caller may kill us mid-script and keep what came so far
}

[[noreturn]] void fail(std::string_view message) {
  write(stderr, "powershell (fake): ");
  write(stderr, message);
  write(stderr, "\r\n");
  std::exit(1);
}

// Consumes prefix from s; false when s does not begin with it.
bool eat(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

std::optional<long> number(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && n < 9 && s[n] >= '0' && s[n] <= '9') n++;
  if (n == 0) return std::nullopt;
  long v = std::stol(std::string(s.substr(0, n)));
  s.remove_prefix(n);
  return v;
}

// A single-quoted literal; '' stands for one quote.
std::optional<std::string> literal(std::string_view& s) {
  if (!eat(s, "'")) return std::nullopt;
  std::string out;
  while (!s.empty()) {
    char c = s.front();
    s.remove_prefix(1);
    if (c != '\'') {
      out += c;
    } else if (eat(s, "'")) {
      out += '\'';
    } else {
      return out;
    }
  }
  return std::nullopt;
}

// The expressions known: 'text', $env:NAME (nothing when unset), either
// repeated as in 'text' * N, and any of them in parentheses.
std::optional<std::string> expression(std::string_view& s) {
  if (eat(s, "(")) {
    auto inner = expression(s);
    if (!inner || !eat(s, ")")) return std::nullopt;
    return inner;
  }
  std::optional<std::string> value;
  if (eat(s, "$env:")) {
    size_t n = 0;
    while (n < s.size() && (std::isalnum(static_cast<unsigned char>(s[n])) || s[n] == '_')) n++;
    value = bm::winsys::Getenv(s.substr(0, n));
    s.remove_prefix(n);
  } else {
    value = literal(s);
  }
  if (!value || !eat(s, " * ")) return value;
  auto times = number(s);
  if (!times) return std::nullopt;
  std::string out;
  out.reserve(value->size() * static_cast<size_t>(*times));
  for (long i = 0; i < *times; i++) out += *value;
  return out;
}

// Runs one statement; false when it is not one of those known.
bool run(std::string_view s) {
  // The program's shared first lines.
  for (std::string_view rest = bm::winsys::kScriptStart; !rest.empty();) {
    size_t end = rest.find('\n');
    if (s == rest.substr(0, end)) return true;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (eat(s, "Write-Output ")) {
    auto value = expression(s);
    if (!value || !s.empty()) return false;
    if (!value->empty()) write(stdout, *value + "\r\n");
    return true;
  }
  if (eat(s, "[Console]::Error.WriteLine(")) {
    auto value = expression(s);
    if (!value || s != ")") return false;
    write(stderr, *value + "\r\n");
    return true;
  }
  if (eat(s, "Start-Sleep -Seconds ")) {
    auto seconds = number(s);
    if (!seconds || !s.empty()) return false;
    std::this_thread::sleep_for(std::chrono::seconds(*seconds));
    return true;
  }
  if (eat(s, "exit ")) {
    auto code = number(s);
    if (!code || !s.empty()) return false;
    std::exit(static_cast<int>(*code));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  // The program's switches, then the encoded script.
  std::vector<std::string> expected = bm::winsys::PowerShellArgs("");
  expected.pop_back();
  if (argc != static_cast<int>(expected.size()) + 2) fail("unexpected command line");
  for (size_t i = 0; i < expected.size(); i++)
    if (argv[i + 1] != expected[i]) fail("unexpected argument " + std::string(argv[i + 1]));
  auto bytes = bm::base64::Decode(argv[argc - 1]);
  if (!bytes) fail("the encoded command is not Base64");
  std::string script = bm::FromUTF16LE(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));

  for (auto answer : {bm::fakes::AnswerFactsScript, bm::fakes::AnswerDiskImageScript,
                      bm::fakes::AnswerStickLayoutScript, bm::fakes::AnswerDiskViewScript})
    if (auto code = answer(script)) return *code;

  std::string_view rest = script;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = bm::TrimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && !run(line)) fail("unsupported statement: " + std::string(line));
  }
  return 0;
}
