#pragma once
// The steps of the ISO check that only the check itself and its tests use.

#include <cstdint>
#include <string>
#include <vector>

#include "app/pc/isos.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "uploadapi/stick.h"
#include "winsys/file.h"

namespace bm::app {

struct isoFile {
  std::string path;
  int64_t size = 0;
  Time mod;
};

// The watcher's re-send of lastFacts with the current ISO list.
void report(const Context& ctx);

std::vector<std::string> downloadDirs();
std::vector<isoFile> findISOFiles();

uploadapi::BMISO readISO(const Context& ctx, const std::string& path);
// readISO once it has opened the file, which it closes after hashing (a seam
// for tests that swap the file after the opening).
uploadapi::BMISO readOpenedISO(const Context& ctx, const std::string& path, winsys::File file);

Result<std::string> installImage(const std::string& root);

Error inspectISO(const Context& ctx, const std::string& path, uploadapi::BMISO& iso);

}  // namespace bm::app
