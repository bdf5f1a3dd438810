#pragma once
// The data folder made safe before anything is written to it: a folder that
// only SYSTEM and the Administrators can reach, holding no links.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace bm::winsys {

// Makes folder (and its "logs") a real folder owned by the Administrators
// whose access list grants full access to SYSTEM and the Administrators only;
// everything below it keeps only what it inherits from the folder. A link at
// folder is first moved aside to folder + ".link-" and the seconds since 1970
// (from clock); links below it (hard links too) are deleted, never what they
// point to, before any access list is set. Stops at the first failure,
// leaving the folder partly secured.
Error SecureDir(std::string_view folder, Clock& clock = SystemClock());

// The file-system part of SecureDir, one for each build. Paths are UTF-8
// texts; the Linux build finds drive-letter paths in the simulated PC.
namespace securedir {

enum class Kind { Missing, Link, Folder, File };

// Joins a folder and an entry's name.
extern const char kSeparator;
std::string childPath(std::string_view folder, std::string_view name);

// What lies at path itself, without following a link. A symbolic link, a
// junction, a mount point or any other reparse point is a link.
Result<Kind> kindOf(std::string_view path);
// Creates the folder with any missing parents; a folder or a link already at
// path is left as it is.
Error makeFolders(std::string_view path);

// An entry opened where it lies, a link itself rather than what it points
// to. What it is and every change to it go through the open handle, so that
// nothing put in its place after the check is reached; a folder's entries
// are opened through the folder's own handle (on Windows, the folder cannot
// be moved while it is open).
class Entry {
 public:
  Entry(std::string path, intptr_t handle, Kind kind)
      : path_(std::move(path)), handle_(handle), kind_(kind) {}
  Entry(Entry&& other) noexcept;
  Entry& operator=(Entry&&) = delete;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry() { Close(); }

  const std::string& path() const { return path_; }
  intptr_t handle() const { return handle_; }  // -1 when closed
  Kind kind() const { return kind_; }
  void Close();

 private:
  std::string path_;
  intptr_t handle_;
  Kind kind_;
};

// The entry at path; Kind::Missing, with no handle, when nothing is there.
// A file with more than one name (a hard link) is a link too: what is done
// to it reaches its other names, which may lie anywhere on the volume.
Result<Entry> openPath(std::string_view path);
// The entry name of folder, opened through folder.
Result<Entry> openEntry(const Entry& folder, std::string_view name);
// The names of folder's entries, in no particular order.
Result<std::vector<std::string>> entryNames(const Entry& folder);
// Deletes the link name of folder itself, never what it points to. The
// link's own entry must be closed first.
Error removeLink(const Entry& folder, std::string_view name);

// The access rules.
class Access {
 public:
  virtual ~Access() = default;
  // A folder made the Administrators' alone, with nothing passed on to what
  // it holds (which the rules below then set).
  virtual Error lockFolder(const Entry& folder) = 0;
  // The folder itself: owner and protected access list of its own.
  virtual Error protectFolder(const Entry& folder) = 0;
  // Anything below it: only what it inherits from the folder.
  virtual Error inheritOnly(const Entry& entry) = 0;
};
Result<std::unique_ptr<Access>> newAccess();

// SecureDir, calling checked with the folder before its access list is set
// and with each entry below it once it has been looked at and before it is
// changed: where another process could swap it for a link. Tests swap
// entries there.
Error secureDirWatched(std::string_view folder, Clock& clock,
                       const std::function<void(std::string_view path)>& checked);

}  // namespace securedir

}  // namespace bm::winsys
