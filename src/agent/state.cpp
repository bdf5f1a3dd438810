#include "agent/state.h"

#include "winsys/file.h"
#include "winsys/pending_file.h"
#include "winsys/syserror.h"

namespace bm::agent {

Result<State> LoadState(std::string_view path) {
  auto text = winsys::ReadWholeFile(path);
  // Only a file that is not there means a new agent: any other failure is
  // returned, so that a passing fault never makes the agent register anew
  // over the state it has.
  if (!text) {
    if (text.error().Is(winsys::ErrNotFound)) return State{};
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
