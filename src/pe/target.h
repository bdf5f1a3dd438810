#pragma once
// What the stick-side commands share: the stick's target record, the check
// that the stick is in the PC it was made for, serial numbers compared as
// disks report them, and the batch files that hand findings to the scripts.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "uploadapi/stick.h"

namespace bm::pe {

// The target record file; its read error or its JSON error.
Result<uploadapi::BMTarget> readTarget(const std::string& path);

// Whether this PC's firmware identity is the one the stick was made for; a
// stick made without an identity (both empty) fits any PC.
Error samePC(const std::string& uuid, const std::string& serial);

// The serial number without any white space and without trailing full stops.
std::string normSerial(std::string_view serial);

// Whether two serial numbers name one disk: equal once normalised, or the
// longer is the shorter followed by an underscore and more. An empty serial
// number matches nothing.
bool sameSerial(std::string_view a, std::string_view b);

// The text with each character that a batch file would act on (& | < > ^ % !
// ( ) " and line breaks) replaced by a blank.
std::string batchSafe(std::string_view text);

// Replaces the batch file whole with lines, each ended by "\r\n" by the caller's text.
Error writeBatch(const std::string& path, std::string_view text);

}  // namespace bm::pe
