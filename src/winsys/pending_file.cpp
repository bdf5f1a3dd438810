#include "winsys/pending_file.h"

#include <utility>

#include "winsys/private_files.h"

namespace bm::winsys {

Result<PendingFile> PendingFile::Create(std::string_view path, Options options) {
  std::string pending = std::string(path) + std::string(options.suffix);
  auto file = options.owner_only ? CreatePrivate(pending) : File::Create(pending);
  if (!file) return file.error();
  return PendingFile(std::string(path), std::move(pending), std::move(*file));
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : final_(std::move(other.final_)),
      pending_(std::move(other.pending_)),
      file_(std::move(other.file_)),
      finished_(other.finished_),
      done_(std::exchange(other.done_, true)) {}

// A temporary file that cannot be removed here is left under its temporary
// name, which no reader takes for the file itself, and the next Create empties
// it; the caller has its own error to report already.
PendingFile::~PendingFile() { (void)Discard(); }

Error PendingFile::Finish() {
  if (finished_) return {};
  Error err = file_.Sync();
  Error closed = file_.Close();
  if (!err) err = closed;
  if (err) {
    (void)Discard();  // see the destructor
    return err;
  }
  finished_ = true;
  return {};
}

Error PendingFile::Commit() {
  if (done_) return Error::New("the file " + pending_ + " was already committed or discarded");
  if (Error err = Finish()) return err;
  if (Error err = RenameFile(pending_, final_)) {
    (void)Discard();  // see the destructor
    return err;
  }
  done_ = true;
  return {};
}

Error PendingFile::Discard() {
  if (done_) return {};
  done_ = true;
  // The content is being given up: only whether the file goes matters.
  (void)file_.Close();
  return RemoveFile(pending_);
}

Error ReplaceFile(std::string_view path, std::string_view bytes, PendingFile::Options options) {
  auto pending = PendingFile::Create(path, options);
  if (!pending) return pending.error();
  if (Error err = pending->file().Write(bytes)) return err;
  return pending->Commit();
}

}  // namespace bm::winsys
