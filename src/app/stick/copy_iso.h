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

}  // namespace bm::app
