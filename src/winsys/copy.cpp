/*
 * Two ways to copy a file. CopyFile does the whole job in one call: it fills a pending file beside
 * the destination, finishes it, renames an existing destination out of the way and commits.
 * FileTransfer leaves the loop to its caller, who repeats Step until it gives 0 and then calls
 * Close; its bytes go straight into the destination.
 */
#include "winsys/copy.h"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "winsys/file.h"
#include "winsys/pending_file.h"

namespace bm::winsys {

namespace {

constexpr size_t kBufferSize = 1 << 20;

Error copyAll(File& from, File& to) {
  auto buf = std::make_unique_for_overwrite<char[]>(kBufferSize);
  for (;;) {
    auto n = from.Read(buf.get(), kBufferSize);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (auto err = to.Write(std::string_view(buf.get(), *n))) return err;
  }
}

}  // namespace

Result<FileTransfer> FileTransfer::Open(std::string_view source, std::string_view destination) {
  auto in = File::Open(source);
  if (!in) return in.error();
  // Only once the source is open: Create empties an existing file, so a missing source has to fail
  // first.
  auto out = File::Create(destination);
  if (!out) return out.error();
  return FileTransfer(std::move(*in), std::move(*out), std::string(destination));
}

Result<size_t> FileTransfer::throughBuffer(std::span<char> buffer) {
  auto n = in_.Read(buffer.data(), buffer.size());
  // A read error and the end of the source both go back as they are, without a write.
  if (!n || *n == 0) return n;
  if (Error e = out_.Write({buffer.data(), *n})) return e;
  return *n;
}

Error CopyFile(std::string_view source, std::string_view destination, Clock& clock) {
  auto src = File::Open(source);
  if (!src) return src.error();
  // Dropped on any failure below, which removes the ".new" file.
  auto fresh = PendingFile::Create(destination, {.suffix = ".new"});
  if (!fresh) return fresh.error();
  if (auto err = copyAll(*src, fresh->file())) return err;
  if (auto err = fresh->Finish()) return err;
  // Comes after Finish, so that a failed copy leaves the destination under its own name.
  if (FileExists(destination)) {
    Time now = clock.Now();
    std::string old =
        fmt::format("{}.old-{}", destination, now.Unix() * int64_t{1000000000} + now.Nanos());
    if (auto err = RenameFile(destination, old)) return err;
  }
  return fresh->Commit();
}

}  // namespace bm::winsys
