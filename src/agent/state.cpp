#include "agent/state.h"

#include "winsys/file.h"
#include "winsys/private_files.h"

namespace bm::agent {

namespace {

Error writeSynced(std::string_view path, std::string_view text) {
  auto file = winsys::CreatePrivate(path);
  if (!file) return file.error();
  Error err = file->Write(text);
  if (!err) err = file->Sync();
  Error closed = file->Close();
  return err ? err : closed;
}

}  // namespace

Result<State> LoadState(std::string_view path) {
  if (!winsys::FileExists(path)) return State{};
  auto text = winsys::ReadWholeFile(path);
  if (!text) return text.error();
  State st;
  if (Error err = json::Decode(*text, st)) return Error::WithDetail(err.text(), std::move(st), err);
  return st;
}

Error SaveState(std::string_view path, const State& st) {
  const std::string tmp = std::string(path) + ".tmp";
  Error err = writeSynced(tmp, json::EncodeIndent(st));
  if (!err) err = winsys::RenameFile(tmp, path);
  if (err) (void)winsys::RemoveFile(tmp);
  return err;
}

}  // namespace bm::agent
