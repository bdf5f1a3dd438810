#pragma once
// The Windows installation ISOs downloaded to this PC: found in the Downloads
// folders, checked once each (digest, editions, language, architecture,
// build), remembered in isos.json and reported with the facts.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "base/time.h"
#include "cloud/client.h"
#include "uploadapi/stick.h"

namespace bm::app {

// One checked ISO, as isos.json in the data folder keeps it.
struct isoEntry {
  std::string Path;
  int64_t Size = 0;
  Time ModTime;
  uploadapi::BMISO ISO;

  template <class V>
  void Fields(V& v) {
    v("path", Path);
    v("size", Size);
    v("modTime", ModTime);
    v("iso", ISO);
  }
};

// The cached ISOs whose files are still unchanged, sorted by name, and the
// name of the ISO being checked now (or empty).
std::pair<std::vector<uploadapi::BMISO>, std::string> currentISOs();

// An unchanged cached ISO with this SHA-256 (any letter case) that passed
// its check: its path and the size it was checked at. One that failed its
// check is refused with the check's error.
Result<isoEntry> isoPath(const std::string& sha256);

// One pass over the Downloads folders; true when the cache changed. A file
// is read once its last change lies 20 seconds before clock's now.
bool checkISOs(const Context& ctx, const std::function<void()>& on_start,
               Clock& clock = SystemClock());

// Checks every 10 seconds until ctx ends, re-sending the facts on changes.
void watchISOs(const Context& ctx, Clock& clock = SystemClock());
// Where report finds the agent's website client (none before it has one);
// set by the program's start-up.
void setClientSource(std::function<std::optional<cloud::Client>()> source);

// Forgets the cache in memory, so that the next use reads isos.json again as
// after a restart of the program (for tests).
void forgetISOCache();

// A reader that asks its context before each read, so that reading stops
// once the context has ended (with the context's error).
class ctxReader : public io::Reader {
 public:
  ctxReader(const Context& ctx, io::Reader& r) : ctx_(ctx), r_(r) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (Error e = ctx_.Err()) return e;
    return r_.Read(buf);
  }

 private:
  const Context& ctx_;
  io::Reader& r_;
};

// The SHA-256 of everything r gives, as 64 lower-case hexadecimal digits.
// The context is asked before each 32 KiB piece, so an ended context stops
// the hashing within one piece (its error is returned unchanged).
Result<std::string> isoDigest(const Context& ctx, io::Reader& r);

// The ISO opened as a drive. Closing detaches it again only when the check
// attached it; an ISO that the user had attached stays attached. Closing
// happens once, at the latest when the object goes.
class MountedISO {
 public:
  MountedISO(std::string root, std::function<void()> release)
      : root_(std::move(root)), release_(std::move(release)) {}
  MountedISO(MountedISO&& other) noexcept
      : root_(std::move(other.root_)), release_(std::exchange(other.release_, nullptr)) {}
  MountedISO& operator=(MountedISO&& other) noexcept;
  MountedISO(const MountedISO&) = delete;
  MountedISO& operator=(const MountedISO&) = delete;
  ~MountedISO() { Release(); }

  // The ISO's root folder: its drive letter followed by ":\".
  const std::string& root() const { return root_; }
  void Release();

 private:
  std::string root_;
  std::function<void()> release_;
};
Result<MountedISO> mountISO(const Context& ctx, const std::string& path);
// Detaches the ISO at path under a limit of its own of 60 seconds, so that it
// is detached even after a cancel.
Error detachISO(const std::string& path);

}  // namespace bm::app
