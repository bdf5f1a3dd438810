#pragma once
// The stick plan this website hands a PC: the Windows download its page
// chose, the disk to install to, and the files the stick carries (the Windows
// Setup answer file, the stick's scripts, the target record and the address
// the scripts report to).

#include <string>
#include <string_view>

#include "base/result.h"
#include "store.h"
#include "uploadapi/stick.h"

namespace bm::devsite {

// Names of the plan's files on the stick, beside uploadapi::kAnswerFile.
inline constexpr std::string_view kStartScript = "bm\\scripts\\startnet.cmd";
inline constexpr std::string_view kReportAddressFile = "bm\\scripts\\report.txt";
inline constexpr std::string_view kTargetFile = "bm\\target.json";

// Where the PC's stick reports its stages: base + "/pc/" + ID + "/report".
std::string ReportAddress(std::string_view base, std::string_view id);

// The plan for the PC's chosen stick; a 404 refusal before its page chose one
// or when the chosen download is no longer among its facts.
Result<uploadapi::BMStickPlan> MakePlan(const PC& pc, std::string_view base);

}  // namespace bm::devsite
