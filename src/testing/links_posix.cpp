/*
 * Implements the link helpers with std::filesystem symbolic links and reads permissions with
 * lstat.
 */
#include <sys/stat.h>

#include <fmt/format.h>

#include <system_error>

#include "testing/links.h"

namespace bm::testing {

namespace fs = std::filesystem;

std::string LinkFolder(const fs::path& link, const fs::path& target) {
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  return ec ? ec.message() : "";
}

std::string LinkFile(const fs::path& link, const fs::path& target) {
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  return ec ? ec.message() : "";
}

// symlink_status does not follow the link, so a dangling one still counts.
bool IsLink(const fs::path& path) { return fs::is_symlink(fs::symlink_status(path)); }

fs::path LinkTarget(const fs::path& path) { return fs::read_symlink(path); }

std::string AccessOf(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  // The mask drops the file type bits: mode 040700 becomes "700".
  return fmt::format("{:o}", st.st_mode & 07777);
}

bool OnWine() { return false; }

}  // namespace bm::testing
