#pragma once
// Test folders as the UTF-8 path texts that the file functions take.

#include <filesystem>
#include <string>

namespace bm::winsys {

inline std::string U8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace bm::winsys
