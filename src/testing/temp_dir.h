#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bm::testing {

// A fresh folder below the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path()/name, as a path.
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // Writes a file below the folder (creating parent folders) and returns its path.
  std::filesystem::path Write(std::string_view name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& p);

// The names of what lies in a folder, sorted.
std::vector<std::string> FileNames(const std::filesystem::path& dir);

// A path as the UTF-8 text that the program's file functions take.
inline std::string U8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// A file of the source tree, such as "src/inventory/testdata/x.inf".
std::filesystem::path SourcePath(std::string_view relative);

}  // namespace bm::testing
