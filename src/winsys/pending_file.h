#pragma once
// Replacing a file so that its name never holds half a file: the new content
// is written beside it under a temporary name, flushed to the device, and
// renamed over it in one step.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "winsys/file.h"

namespace bm::winsys {

// The temporary name is the final name followed by a suffix: ".part" unless a
// file's readers know it by another.
inline constexpr std::string_view kPendingSuffix = ".part";

// A file written under its temporary name. Commit gives it the final name;
// one dropped without a commit is closed and removed.
class PendingFile {
 public:
  struct Options {
    std::string_view suffix = kPendingSuffix;
    // Created readable by the owner only (mode 0600) where the platform has
    // permission bits.
    bool owner_only = false;
  };
  // Creates, or empties, path + suffix for reading and writing.
  static Result<PendingFile> Create(std::string_view path, Options options);
  static Result<PendingFile> Create(std::string_view path) { return Create(path, Options{}); }

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  File& file() { return file_; }
  // The temporary name.
  const std::string& path() const { return pending_; }
  // Flushes and closes the file, still under its temporary name; on failure
  // the file is removed. Commit does this itself when it has not been done.
  Error Finish();
  // Finishes the file and renames it over the final name, replacing what is
  // there. On any failure the temporary file is removed and the final name
  // keeps what it held.
  Error Commit();
  // Closes and removes the temporary file.
  Error Discard();

 private:
  PendingFile(std::string final_path, std::string pending, File file)
      : final_(std::move(final_path)), pending_(std::move(pending)), file_(std::move(file)) {}

  std::string final_;
  std::string pending_;
  File file_;
  bool finished_ = false;
  bool done_ = false;  // committed or discarded
};

// Replaces the file at path by bytes, through a PendingFile.
Error ReplaceFile(std::string_view path, std::string_view bytes, PendingFile::Options options = {});

}  // namespace bm::winsys
