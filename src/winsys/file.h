#pragma once
// Plain file operations of the operating system, with its own error messages:
// "open C:\x: The system cannot find the file specified." on Windows,
// "open /x: No such file or directory" elsewhere. Paths are UTF-8 texts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace bm::winsys {

namespace sim {
class VolumeRules;
}

// An open file, closed when the object goes.
class File : public io::Reader {
 public:
  File() = default;
  // Takes over an open file descriptor, or a Windows HANDLE.
  File(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  // For reading.
  static Result<File> Open(std::string_view path);
  // For reading and writing, created or emptied.
  static Result<File> Create(std::string_view path);
  // For writing at its end, created when missing.
  static Result<File> Append(std::string_view path);
  // For reading and writing, created; fails when anything is at path already.
  static Result<File> CreateNew(std::string_view path);

  // Up to size bytes; 0 at the end of the file.
  Result<size_t> Read(char* buf, size_t size);
  Result<size_t> Read(std::span<uint8_t> buf) override {
    return Read(reinterpret_cast<char*>(buf.data()), buf.size());
  }
  // All of bytes.
  Error Write(std::string_view bytes);
  // All of bytes at offset, growing the file as needed; the gap of a write
  // beyond the end reads as zeros. Positional calls may move the position of
  // Read and Write (they do on Windows): use one kind or the other.
  Error WriteAt(std::span<const uint8_t> bytes, int64_t offset);
  // Up to buf.size() bytes from offset; fewer only at the end of the file.
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset);
  // Cuts or extends the file to length bytes (an extension reads as zeros).
  Error SetLength(int64_t length);
  // Flushes the file's data to the storage device.
  Error Sync();
  // Asks the system to start writing the data of length bytes at offset to
  // the storage device now, so that a later Sync has less left to wait for.
  // Promises nothing by itself (Sync does). It may wait while the device is
  // busy, and on Windows it writes back the whole file and waits for it: call
  // it from a thread beside the writing one. WriteAt and ReadAt on this file
  // go on meanwhile.
  Error WriteBack(int64_t offset, int64_t length);
  // Closes the file and reports what the system said; the object is then empty.
  Error Close();

 private:
  friend class FileTransfer;  // copies between two open files by their handles
  friend class ExactDisk;     // one system call per transfer, as measuring needs

#ifndef _WIN32
  // Open, Create, Append and CreateNew: path opened with the open(2) flags.
  static Result<File> openWith(std::string_view path, int flags);
  // Before a transfer named op: fails as the simulated volume would, for a
  // write of length bytes at offset (at the file's position when negative).
  Error keepRules(std::string_view op, int64_t offset, int64_t length);
#endif

  std::string path_;
  intptr_t handle_ = -1;  // a file descriptor, or a Windows HANDLE
#ifndef _WIN32
  // What the simulated volume holding the file allows (sim/volume_rules.h);
  // none for the host's own files.
  std::shared_ptr<sim::VolumeRules> rules_;
#endif
};

// Where the program's file functions find path. On Windows the path itself;
// in the Linux build a path with a drive letter ("C:\\Users\\x") lies in the
// simulated PC (sim/sim.md) and any other path is the host's own.
std::string LocalPath(std::string_view path);

// All bytes of the file at path.
Result<std::string> ReadWholeFile(std::string_view path);

// Renames from to to, replacing a file named to.
Error RenameFile(std::string_view from, std::string_view to);
Error RemoveFile(std::string_view path);
// Whether something exists at path (following links).
bool FileExists(std::string_view path);
// The size of the file at path.
Result<uint64_t> FileSize(std::string_view path);

}  // namespace bm::winsys
