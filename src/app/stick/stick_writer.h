#pragma once
// Writing one stick: the plan from the website, the room it needs, the stick
// found and formatted, Windows copied onto it, then the plan's files, the
// Wi-Fi profile, the drivers, the program itself, optionally the backup, and
// the answer file last. Also the stick's safe file names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "uploadapi/stick.h"

namespace bm::app {

// The body of a stick job: the outcome record (StickID, Size and Backup as
// far as the job got) and the job's error.
std::pair<uploadapi::BMWritten, Error> writeStick(const Context& ctx, const std::string& stick_id,
                                                  bool backup);

// Everything after formatting; ntfs_path is empty without a backup.
Error fillStick(const Context& ctx, const std::string& fat32_path, const std::string& ntfs_path,
                const std::string& iso_path, const uploadapi::BMStickPlan& plan,
                const std::optional<uploadapi::BMFacts>& facts, uploadapi::BMWritten& written);

// The room a stick must have (need, for finding it) and the byte count the
// FAT32 partition is laid out for, from the download's size, the backup
// wish, the bytes used on this PC's disk and stickExtra.
struct StickRoom {
  int64_t need = 0;
  int64_t fat32 = 0;
};
StickRoom stickRoom(int64_t iso_size, bool backup, int64_t used, int64_t extra);

// The bytes the stick needs besides the Windows files: the drivers and twice
// the program, each file rounded up to 64 KiB.
int64_t stickExtra();

// The full path below root of a plan file named name, or "bad file name on
// the stick: %q".
Result<std::string> stickPath(std::string_view root, std::string_view name);

// Creates the file's folder and its parents when missing, then the file with bytes.
Error writeFile(const std::string& path, std::string_view bytes);

// Copies a driver folder tree to its folder on the stick, without .pnf files.
Error copyDir(const std::string& source, const std::string& target);

}  // namespace bm::app
