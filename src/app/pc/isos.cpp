#include "app/pc/isos.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <span>

#include "app/paths.h"
#include "app/pc/facts.h"
#include "app/pc/iso_scripts.h"
#include "app/pc/isos_internal.h"
#include "app/program_log.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "base/winpath.h"
#include "winsys/file.h"
#include "winsys/folders.h"
#include "winsys/pending_file.h"
#include "winsys/powershell.h"

namespace bm::app {

namespace {

using namespace std::chrono_literals;
using uploadapi::BMISO;

constexpr int64_t kMinISOSize = int64_t{1} << 31;  // 2 GiB: smaller files are no Windows ISO
constexpr auto kSettle = 20s;                      // a file still being written is left alone
constexpr auto kWatchEvery = 10s;

struct isoCache {
  std::mutex mu;                            // the ISO lock
  std::map<std::string, isoEntry> entries;  // by lower-cased path
  bool loaded = false;
  std::string checkingName;
};

isoCache& cache() {
  static isoCache c;
  return c;
}

std::mutex client_mu;
std::function<std::optional<cloud::Client>()> client_source;

std::string cacheFile() { return winpath::Join(dataDir(), "isos.json"); }

void loadLocked(isoCache& c) {
  if (c.loaded) return;
  c.loaded = true;
  auto text = winsys::ReadWholeFile(cacheFile());
  if (!text) return;
  auto list = json::Parse<std::vector<isoEntry>>(*text);
  if (!list) return;
  for (isoEntry& e : *list) c.entries[ToLower(e.Path)] = std::move(e);
}

Error writeCache(const isoCache& c) {
  std::vector<isoEntry> list;
  for (const auto& [key, e] : c.entries) list.push_back(e);
  return winsys::ReplaceFile(cacheFile(), json::EncodeIndent(list));
}

void saveLocked(const isoCache& c) {
  if (Error e = writeCache(c)) programLog().Printf("isos: saving: {}", e);
}

// The file has the size and last change that the entry was checked with.
bool sameFile(const isoEntry& e, const isoFile& f) {
  return f.size == e.Size && f.mod == e.ModTime;
}

// The entry's file is still there, unchanged since it was checked.
bool unchanged(const isoEntry& e) {
  auto now = winsys::DetailsOf(e.Path);
  return now && sameFile(e, {.path = e.Path, .size = now->size, .mod = now->mod});
}

// A script's "JSON " reply decoded into reply; false when there is none or it does not decode.
template <class R>
bool decodeReply(std::string_view output, R& reply) {
  std::string line = winsys::ReplyLine(output, {"JSON "});
  return !line.empty() && json::Decode(std::string_view(line).substr(5), reply).ok();
}

std::string archName(int64_t number) {
  switch (number) {
    case 0: return "x86";
    case 9: return "amd64";
    case 12: return "arm64";
    default: return "";
  }
}

// Counts the bytes that it passes on.
class countingReader : public io::Reader {
 public:
  explicit countingReader(io::Reader& r) : r_(r) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = r_.Read(buf);
    if (n) count_ += static_cast<int64_t>(*n);
    return n;
  }
  int64_t count() const { return count_; }

 private:
  io::Reader& r_;
  int64_t count_ = 0;
};

std::string withoutPrefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return std::string(text);
}

}  // namespace

MountedISO& MountedISO::operator=(MountedISO&& other) noexcept {
  if (this != &other) {
    Release();
    root_ = std::move(other.root_);
    release_ = std::exchange(other.release_, nullptr);
  }
  return *this;
}

void MountedISO::Release() {
  if (auto release = std::exchange(release_, nullptr)) release();
}

std::vector<std::string> downloadDirs() {
  std::vector<std::string> dirs;
  if (auto known = winsys::KnownDownloads()) dirs.push_back(*known);
  std::string drive = winsys::SystemDrive();
  if (drive.empty()) drive = "C:";
  std::string users = winpath::Join(drive, "Users");
  if (auto entries = winsys::ListFolder(users)) {
    std::vector<std::string> names;
    for (const auto& e : *entries)
      if (e.kind == winsys::EntryKind::Folder) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string dir = winpath::Join(winpath::Join(users, name), "Downloads");
      if (winsys::DetailsOf(dir)) dirs.push_back(dir);
    }
  }
  std::vector<std::string> unique;
  for (const auto& dir : dirs) {
    std::string clean = winpath::Clean(dir);
    bool seen = std::any_of(unique.begin(), unique.end(), [&](const std::string& u) {
      return EqualFold(winpath::Clean(u), clean);
    });
    if (!seen) unique.push_back(dir);
  }
  return unique;
}

std::vector<isoFile> findISOFiles() {
  std::vector<isoFile> files;
  for (const auto& dir : downloadDirs()) {
    auto entries = winsys::ListFolder(dir);
    if (!entries) continue;
    std::sort(
        entries->begin(), entries->end(),
        [](const winsys::FolderEntry& a, const winsys::FolderEntry& b) { return a.name < b.name; });
    for (const auto& e : *entries) {
      size_t dot = e.name.rfind('.');
      if (dot == std::string::npos || !EqualFold(std::string_view(e.name).substr(dot), ".iso"))
        continue;
      if (e.kind != winsys::EntryKind::File || e.size < kMinISOSize) continue;
      files.push_back({winpath::Join(dir, e.name), e.size, e.mod});
    }
  }
  return files;
}

Result<std::string> isoDigest(const Context& ctx, io::Reader& r) {
  // Reads of 128 KiB: few calls, and each block is still in the processor's
  // cache when it is hashed (larger ones are slower). The context is asked
  // before each read and between the 32 KiB pieces of a block.
  constexpr size_t kPiece = 32 * 1024;
  std::vector<uint8_t> buf(4 * kPiece);
  crypto::Sha256 hash;
  ctxReader reader(ctx, r);
  for (;;) {
    auto n = reader.Read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    std::span<const uint8_t> data(buf.data(), *n);
    while (!data.empty()) {
      size_t take = std::min(kPiece, data.size());
      hash.Update(data.first(take));
      data = data.subspan(take);
      if (!data.empty())
        if (Error e = ctx.Err()) return e;
    }
  }
  return crypto::Hex(hash.Sum());
}

BMISO readISO(const Context& ctx, const std::string& path) {
  auto file = winsys::File::Open(path);
  if (!file) {
    BMISO iso;
    iso.Name = winpath::Base(path);
    iso.Error = file.error().text();
    return iso;
  }
  return readOpenedISO(ctx, path, std::move(*file));
}

BMISO readOpenedISO(const Context& ctx, const std::string& path, winsys::File file) {
  BMISO iso;
  iso.Name = winpath::Base(path);
  countingReader counted(file);
  auto digest = isoDigest(ctx, counted);
  (void)file.Close();  // opened for reading only, and all that it gave is hashed already
  if (!digest) {
    iso.Error = "reading it: " + digest.error().text();
    // There is no digest to match: the size shown is what the path holds now,
    // or none when that cannot be read either.
    if (auto size = winsys::FileSize(path)) iso.Size = static_cast<int64_t>(*size);
    return iso;
  }
  // The size of what was hashed, even when another file has taken the name since.
  iso.Size = counted.count();
  iso.SHA256 = *digest;
  if (Error e = inspectISO(ctx, path, iso)) iso.Error = e.text();
  return iso;
}

Result<MountedISO> mountISO(const Context& ctx, const std::string& path) {
  std::vector<std::string> env = {"BM_ISO=" + path};
  auto run =
      winsys::PowerShell(ctx, std::string(winsys::kScriptStart) + std::string(kMountScript), env);
  if (run.error) return Errorf("opening the ISO: {}", run.error);
  MountReply reply;
  if (!decodeReply(run.output, reply)) return Errorf("opening the ISO: {}", Tail(run.output));

  std::function<void()> release;
  if (reply.Mounted) {
    release = [path] {
      if (Error err = detachISO(path)) programLog().Printf("isos: closing {}: {}", path, err);
    };
  }
  MountedISO mounted(reply.Letter + ":\\", std::move(release));
  if (reply.Letter.empty()) {
    mounted.Release();
    return Error::New("the opened ISO got no drive letter");
  }
  return mounted;
}

Error detachISO(const std::string& path) {
  // Not the caller's context, so that it does not hang on a cancelled one.
  auto [detach, cancel] = WithTimeout(Context::Background(), 60s);
  auto done =
      winsys::PowerShell(detach, kDismountScript, std::vector<std::string>{"BM_ISO=" + path});
  cancel();
  return done.error;
}

Result<std::string> installImage(const std::string& root) {
  for (const char* name : {"install.wim", "install.esd"}) {
    std::string image = winpath::Join(winpath::Join(root, "sources"), name);
    if (winsys::FileExists(image)) return image;
  }
  return Error::New(
      "it has no sources\\install.wim or install.esd: it isn't a Windows installation ISO");
}

Error inspectISO(const Context& ctx, const std::string& path, BMISO& iso) {
  auto mounted = mountISO(ctx, path);
  if (!mounted) return mounted.error();
  auto image = installImage(mounted->root());
  if (!image) return image.error();
  auto run =
      winsys::PowerShell(ctx, std::string(winsys::kScriptStart) + std::string(kEditionsScript),
                         std::vector<std::string>{"BM_WIM=" + *image});
  if (run.error) return Errorf("reading its editions: {}", run.error);
  EditionsReply reply;
  if (!decodeReply(run.output, reply)) return Errorf("reading its editions: {}", Tail(run.output));
  for (const ImageReply& image : reply.Editions)
    iso.Editions.push_back(
        {.Index = image.Index, .EditionID = image.EditionID, .Name = image.Name});
  if (reply.Editions.empty()) return Error::New("its install image has no editions");
  const ImageReply& first = reply.Editions.front();
  std::string_view language = TrimSpace(first.Language);
  if (language.ends_with("(Default)")) language.remove_suffix(std::string_view("(Default)").size());
  iso.Language = std::string(TrimSpace(language));
  iso.Arch = archName(first.Arch);
  iso.Build = withoutPrefix(first.Version, "10.0.");
  return {};
}

bool checkISOs(const Context& ctx, const std::function<void()>& on_start, Clock& clock) {
  std::vector<isoFile> files = findISOFiles();
  Time now = clock.Now();
  isoCache& c = cache();
  std::vector<isoFile> work;
  bool changed = false;
  {
    std::lock_guard lock(c.mu);
    loadLocked(c);
    std::set<std::string> present;
    for (const isoFile& f : files) {
      std::string key = ToLower(f.path);
      present.insert(key);
      auto it = c.entries.find(key);
      bool fresh = it != c.entries.end() && sameFile(it->second, f);
      if (!fresh && now.Sub(f.mod) >= kSettle) work.push_back(f);
    }
    for (auto it = c.entries.begin(); it != c.entries.end();) {
      if (present.contains(it->first)) {
        ++it;
      } else {
        it = c.entries.erase(it);
        changed = true;
      }
    }
    if (changed) saveLocked(c);
  }

  for (const isoFile& f : work) {
    {
      std::lock_guard lock(c.mu);
      c.checkingName = winpath::Base(f.path);
    }
    if (on_start) on_start();
    programLog().Printf("isos: reading {} ({:.1f} GB)", f.path, static_cast<double>(f.size) / 1e9);
    auto started = std::chrono::steady_clock::now();
    BMISO iso = readISO(ctx, f.path);
    auto took = std::chrono::steady_clock::now() - started;
    {
      std::lock_guard lock(c.mu);
      c.checkingName.clear();
      if (!ctx.Done()) {
        c.entries[ToLower(f.path)] = {.Path = f.path, .Size = f.size, .ModTime = f.mod, .ISO = iso};
        saveLocked(c);
      }
    }
    changed = true;
    programLog().Printf("isos: {}: sha256 {}, {} editions, {} {} {}, in {} {}", iso.Name,
                        iso.SHA256, iso.Editions.size(), iso.Language, iso.Arch, iso.Build,
                        FormatDuration(std::chrono::round<std::chrono::seconds>(took)), iso.Error);
  }
  return changed;
}

std::pair<std::vector<BMISO>, std::string> currentISOs() {
  isoCache& c = cache();
  std::lock_guard lock(c.mu);
  loadLocked(c);
  std::vector<BMISO> list;
  for (const auto& [key, e] : c.entries)
    if (unchanged(e)) list.push_back(e.ISO);
  std::sort(list.begin(), list.end(),
            [](const BMISO& a, const BMISO& b) { return a.Name < b.Name; });
  return {list, c.checkingName};
}

Result<isoEntry> isoPath(const std::string& sha256) {
  isoCache& c = cache();
  std::lock_guard lock(c.mu);
  loadLocked(c);
  const isoEntry* failed = nullptr;
  for (const auto& [key, e] : c.entries) {
    if (e.ISO.SHA256.empty() || !EqualFold(e.ISO.SHA256, sha256) || !unchanged(e)) continue;
    if (e.ISO.Error.empty()) return e;
    // Another copy of the same bytes may have passed where this one failed.
    failed = &e;
  }
  // A download that cannot be opened or holds no Windows fails the same way
  // once the stick is wiped; it is refused while the stick is still whole.
  if (failed) return Error::New(failed->ISO.Error);
  return Error::New(
      "the Windows download is not on this PC any more, or it changed: Brindlemoor checks it "
      "again");
}

void forgetISOCache() {
  isoCache& c = cache();
  std::lock_guard lock(c.mu);
  c.entries.clear();
  c.loaded = false;
  c.checkingName.clear();
}

void setClientSource(std::function<std::optional<cloud::Client>()> source) {
  std::lock_guard lock(client_mu);
  client_source = std::move(source);
}

void report(const Context& ctx) {
  auto facts = lastFacts();
  if (!facts) return;
  std::function<std::optional<cloud::Client>()> source;
  {
    std::lock_guard lock(client_mu);
    source = client_source;
  }
  auto client = source ? source() : std::nullopt;  // asks the agent: never under a lock
  if (!client) return;
  std::tie(facts->ISOs, facts->Checking) = currentISOs();
  auto [post, cancel] = WithTimeout(ctx, 60s);
  Error e = postFacts(post, *client, *facts);
  cancel();
  if (e) programLog().Printf("isos: reporting: {}", e);
}

void watchISOs(const Context& ctx, Clock& clock) {
  Time tick = clock.Now();
  for (;;) {
    if (checkISOs(
            ctx, [&] { report(ctx); }, clock))
      report(ctx);
    // Ticks fall every 10 seconds; those missed during a long pass are dropped.
    Time now = clock.Now();
    do tick = tick.Add(kWatchEvery);
    while (tick <= now);
    if (clock.Sleep(ctx, tick.Sub(now))) return;
  }
}

}  // namespace bm::app
