#pragma once
// An ext4 file system in a host file, mounted through a loop device over a
// folder for as long as the object lives (Linux, as root), so that a test can
// change a file's bytes on the "device" behind the mounted file system, whose
// cache still holds the bytes as they were written: what a stick that lost
// what it was given looks like to the program.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace bm::testing {

class Ext4Mount {
 public:
  // Why this host cannot mount one ("" when it can): a skip message.
  static std::string Missing();

  // Makes an ext4 of bytes in the host file image (created) and mounts it
  // over folder (which must exist) with the given mount options ("" none,
  // "data=journal", ...).
  static Result<std::unique_ptr<Ext4Mount>> Make(const std::filesystem::path& image, int64_t bytes,
                                                 const std::filesystem::path& folder,
                                                 std::string_view options = "");
  // Unmounts; the loop device goes with the mount.
  ~Ext4Mount();
  Ext4Mount(const Ext4Mount&) = delete;
  Ext4Mount& operator=(const Ext4Mount&) = delete;

  // Writes bytes over the file's own at offset (file a path in the mounted
  // folder, the range within what was written), straight into the image file
  // where the file system keeps them, once everything written has reached
  // their place there; the mounted file system's cache of the file keeps the
  // bytes it had.
  Error ChangeOnDevice(const std::filesystem::path& file, int64_t offset,
                       std::span<const uint8_t> bytes);

 private:
  Ext4Mount(std::filesystem::path image, std::filesystem::path folder)
      : image_(std::move(image)), folder_(std::move(folder)) {}

  std::filesystem::path image_, folder_;
};

// Keeps every page of a file in the system's cache while the object lives
// (a locked mapping of it), so that a test's "the cache still holds what was
// written" does not depend on what else the machine reads meanwhile.
class CachePin {
 public:
  static Result<std::unique_ptr<CachePin>> Make(const std::filesystem::path& file);
  ~CachePin();
  CachePin(const CachePin&) = delete;
  CachePin& operator=(const CachePin&) = delete;

 private:
  CachePin(void* at, size_t length) : at_(at), length_(length) {}
  void* at_;
  size_t length_;
};

}  // namespace bm::testing
