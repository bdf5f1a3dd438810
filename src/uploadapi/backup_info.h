#pragma once
// The description of a backup on the stick, bm-backup\backup.json (names in
// stick_files.h): written when the stick's backup is made, read to put the old
// Windows back and to open its files.

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "uploadapi/stick.h"
#include "uploadapi/stick_files.h"

namespace bm::uploadapi {

struct backupInfo {
  std::string File;  // the image's bare file name inside bm-backup
  int64_t Size = 0;
  std::string SHA256;
  BMDisk Disk;
  BMMachine Machine;
  std::string Windows;  // product name and display version
  Time Made;            // in UTC

  template <class V>
  void Fields(V& v) {
    v("file", File);
    v("size", Size);
    v("sha256", SHA256);
    v("disk", Disk);
    v("machine", Machine);
    v("windows", Windows);
    v("made", Made);
  }

  // Whether File is a bare file name: a path could point a reader of the
  // backup at any file of the PC.
  bool PlainFile() const {
    return !File.empty() && File.find_first_of("\\/:") == std::string::npos && File != "." &&
           File != "..";
  }
};

}  // namespace bm::uploadapi
