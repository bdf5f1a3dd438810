#pragma once
// The Windows installation ISOs downloaded to this PC: found in the Downloads
// folders, checked once each (digest, editions, language, architecture,
// build), remembered in isos.json and reported with the facts.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "cloud/client.h"
#include "uploadapi/stick.h"

namespace bm::app {

struct isoFile {
  std::string path;
  int64_t size = 0;
  Time mod;
};

// The cached ISOs whose files are still unchanged, sorted by name, and the
// name of the ISO being checked now (or empty).
std::pair<std::vector<uploadapi::BMISO>, std::string> currentISOs();

// The path of an unchanged cached ISO with this SHA-256 (any letter case).
Result<std::string> isoPath(const std::string& sha256);

// One pass over the Downloads folders; true when the cache changed.
bool checkISOs(const Context& ctx, const std::function<void()>& on_start);

// Checks every 10 seconds until ctx ends, re-sending the facts on changes.
void watchISOs(const Context& ctx);
// The watcher's re-send of lastFacts with the current ISO list.
void report(const Context& ctx);
// Where report finds the agent's website client (none before it has one);
// set by the program's start-up.
void setClientSource(std::function<std::optional<cloud::Client>()> source);

std::vector<std::string> downloadDirs();
std::vector<isoFile> findISOFiles();

uploadapi::BMISO readISO(const Context& ctx, const std::string& path);

// The ISO opened as a drive: its root ("E:\") and the function that closes it
// again when this opened it.
struct MountedISO {
  std::string root;
  std::function<void()> release;
};
Result<MountedISO> mountISO(const Context& ctx, const std::string& path);

Result<std::string> installImage(const std::string& root);

Error inspectISO(const Context& ctx, const std::string& path, uploadapi::BMISO& iso);

}  // namespace bm::app
