#pragma once
// The backup on the stick: the maker's imaging tool Marrowby fetched as a
// signed release, run to capture this PC's system disk into an image on the
// stick's NTFS partition while its progress lines drive the job's record, the
// image checked, a copy of the program put beside it, and the description
// record backup.json written last.

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "mrby/mrby.h"
#include "uploadapi/stick.h"

namespace bm::app {

// Downloads the imaging tool's signed release to Marrowby.exe in the data
// folder and gives its path; the caller removes the file.
Result<std::string> fetchMarrowby(const Context& ctx);

// Makes the backup below ntfs_path (the NTFS volume's root) and gives the
// image's size in bytes.
Result<int64_t> writeBackup(const Context& ctx, const std::string& ntfs_path,
                            const uploadapi::BMFacts& facts);

// Checks the image file (the tool's output) end to end as the stick holds
// it: read from the device, not from the system's cache, which may still hold
// every byte the tool wrote, so that a stick that lost or mixed up what it
// was given fails here.
Result<mrby::VerifyResult> checkBackup(const Context& ctx, const std::string& image,
                                       mrby::Progress progress = {});

// The release key the tool's manifest is checked with: the build's unless a
// test sets another (none: the build's again).
void setMarrowbyKey(std::optional<std::string> key);
// The clock of the silence limit and of the record's time; nullptr: the
// system clock.
void setBackupClock(Clock* clock);

}  // namespace bm::app
