#pragma once
// Running a PowerShell script text, and finding its structured reply line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace bm::winsys {

// The first lines of every script that replies with JSON: stop at the first
// failing command, write no progress records, and write UTF-8.
inline constexpr std::string_view kScriptStart =
    "$ErrorActionPreference = 'Stop'\n"
    "$ProgressPreference = 'SilentlyContinue'\n"
    "[Console]::OutputEncoding = [Text.Encoding]::UTF8\n";

struct ScriptResult {
  std::string output;  // all of standard output, untrimmed, even after a failure
  Error error;         // "powershell: ..." on failure
};

// Runs script in a hidden Windows PowerShell, the script passed encoded on
// the command line. Outside values travel only in extra_env ("NAME=value",
// added after the current environment); none inherits the environment.
ScriptResult PowerShell(const Context& ctx, std::string_view script,
                        std::optional<std::vector<std::string>> extra_env = std::nullopt);

// The arguments that run script: the switches, then its UTF-16LE Base64 text.
std::vector<std::string> PowerShellArgs(std::string_view script);

// The first line of output, trimmed, that begins with one of prefixes; empty
// when none does.
std::string ReplyLine(std::string_view output, const std::vector<std::string>& prefixes);

}  // namespace bm::winsys
