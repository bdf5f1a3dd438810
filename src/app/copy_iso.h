#pragma once
// Putting Windows on the stick: a private copy of the chosen download,
// checked by its SHA-256 as it is written, and every file of the mounted
// image copied to the stick, with any file of 4 GiB or more split by DISM.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "winsys/file.h"

namespace bm::app {

// The checked copy "stick-<ns>.iso" in the data folder; the caller removes it.
Result<std::string> copyISOChecked(const Context& ctx, const std::string& iso_path,
                                   const std::string& sha256);

// Every file below source_root to the same place below stick_root, with the
// job's progress.
Error copyISO(const Context& ctx, const std::string& source_root, const std::string& stick_root);

// One file through buffer; progress gets the bytes of this file copied so
// far, at most about once a second.
Error copyFile(const Context& ctx, const std::string& source, const std::string& destination,
               std::span<char> buffer, const std::function<void(int64_t)>& progress);

// Splits a Windows image into install*.swm parts of at most 3800 MB; base is
// the job's byte count done before this file.
Error splitImage(const Context& ctx, const std::string& image, const std::string& first_part,
                 int64_t base);

// A new file for reading and writing; fails when anything is at path already.
Result<winsys::File> createNewFile(std::string_view path);

// One file's bytes on their way to a copy. Each step moves up to a buffer's
// length: through the buffer, or, where the system copies between files by
// itself, without lifting the bytes out of its cache.
class FileTransfer {
 public:
  // The source for reading, the destination created or emptied.
  static Result<FileTransfer> Open(std::string_view source, std::string_view destination);
  // The bytes moved; 0 at the source's end.
  Result<size_t> Step(std::span<char> buffer);
  // Closes the destination and says how that went; the source closes with the object.
  Error Close() { return out_.Close(); }

 private:
  FileTransfer(winsys::File in, winsys::File out, std::string destination, intptr_t in_handle,
               intptr_t out_handle)
      : in_(std::move(in)),
        out_(std::move(out)),
        destination_(std::move(destination)),
        in_handle_(in_handle),
        out_handle_(out_handle) {}
  winsys::File in_, out_;
  std::string destination_;
  intptr_t in_handle_, out_handle_;
  bool direct_ = true;  // the system's own copy, until it says it cannot
};

}  // namespace bm::app
