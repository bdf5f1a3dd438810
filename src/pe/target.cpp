/*
 * Helpers that read the stick's record, match the PC and its disks against it, and write findings
 * out as batch text. sameSerial compares only what normSerial leaves of each number. batchSafe
 * blanks line breaks too, so it is for single values before they are joined into lines; writeBatch
 * passes its text on unchanged.
 */
#include "pe/target.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "winsys/file.h"
#include "winsys/pending_file.h"
#include "winsys/smbios.h"

namespace bm::pe {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

Result<uploadapi::BMTarget> readTarget(const std::string& path) {
  auto text = winsys::ReadWholeFile(path);
  if (!text) return text.error();
  return json::Parse<uploadapi::BMTarget>(*text);
}

Error samePC(const std::string& uuid, const std::string& serial) {
  // One empty field is no wildcard: it is still compared, and fails against a PC that reports a
  // value there.
  if (uuid.empty() && serial.empty()) return {};
  winsys::SysInfo pc = winsys::SMBIOSSystem();
  if (EqualFold(TrimSpace(pc.UUID), TrimSpace(uuid)) &&
      EqualFold(TrimSpace(pc.Serial), TrimSpace(serial)))
    return {};
  return Error::New(
      "this stick was made for another computer: make a stick for this one on its own page");
}

std::string normSerial(std::string_view serial) {
  std::string out;
  std::copy_if(serial.begin(), serial.end(), std::back_inserter(out),
               [](char c) { return !isSpace(c); });
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool sameSerial(std::string_view a, std::string_view b) {
  std::string x = normSerial(a), y = normSerial(b);
  if (x.empty() || y.empty()) return false;
  if (x == y) return true;
  if (x.size() < y.size()) std::swap(x, y);
  // "X123_00000001" matches "X123" because index 4 holds the underscore; "X1234" has a '4' there
  // and fails. Different numbers of equal length end here as false.
  return x.size() > y.size() && x.starts_with(y) && x[y.size()] == '_';
}

std::string batchSafe(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (std::string_view("&|<>^%!()\"\r\n").find(c) != std::string_view::npos) c = ' ';
  return out;
}

Error writeBatch(const std::string& path, std::string_view text) {
  return winsys::ReplaceFile(path, text);
}

}  // namespace bm::pe
