/*
 * Gives tests a folder of their own and small helpers to write, read and list files. Failures in
 * the constructor and the helpers are thrown, so a test stops at the cause.
 */
#include "testing/temp_dir.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace bm::testing {

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; attempt++) {
    auto p = std::filesystem::temp_directory_path() /
             ("bm-test-" + std::to_string(rd()) + std::to_string(rd()));
    // create_directory gives false for a folder that exists, and the loop then draws another name;
    // the folder is therefore one this object made, which the destructor may delete whole.
    if (std::filesystem::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  // With an error code, a file that cannot be deleted does not throw from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(std::string_view name, std::string_view bytes) const {
  auto p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
  return p;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> FileNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(U8(e.path().filename()));
  // directory_iterator gives no particular order; sorting makes lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

std::filesystem::path SourcePath(std::string_view relative) {
  return std::filesystem::path(BM_SOURCE_DIR) / relative;
}

}  // namespace bm::testing
