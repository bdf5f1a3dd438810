#include "agent/state.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "winsys/file.h"
#include "winsys/pending_file.h"

namespace bm::agent {

namespace {

// Whether nothing is at path. Any other answer, an error included, is not
// "missing": a passing fault must never make the agent register anew over
// the state it has.
bool missing(std::string_view path) {
  const std::string local = winsys::LocalPath(path);
  std::error_code ec;
  auto status = std::filesystem::status(std::u8string(local.begin(), local.end()), ec);
  return status.type() == std::filesystem::file_type::not_found;
}

}  // namespace

Result<State> LoadState(std::string_view path) {
  auto text = winsys::ReadWholeFile(path);
  if (!text) {
    if (missing(path)) return State{};
    return text.error();
  }
  State st;
  if (Error err = json::Decode(*text, st)) return Error::WithDetail(err.text(), std::move(st), err);
  return st;
}

Error SaveState(std::string_view path, const State& st) {
  return winsys::ReplaceFile(path, json::EncodeIndent(st), {.suffix = ".tmp", .owner_only = true});
}

}  // namespace bm::agent
