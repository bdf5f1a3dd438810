#include "app/stick/copy_iso.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "app/paths.h"
#include "app/program_log.h"
#include "app/stick/iso_copies.h"
#include "app/stick/stick_job.h"
#include "base/crypto.h"
#include "base/text.h"
#include "usbstick/size_text.h"
#include "winsys/copy.h"
#include "winsys/file.h"
#include "winsys/folders.h"
#include "winsys/private_files.h"
#include "winsys/process.h"

namespace bm::app {

namespace {

using std::chrono::steady_clock;

constexpr size_t kBufferSize = 4 * 1024 * 1024;
// FAT32 holds files of up to 4 GiB - 1 bytes.
constexpr int64_t kLargestWhole = 4294967295;
constexpr int64_t kLoggedSize = 64 * 1024 * 1024;
constexpr int kSplitMB = 3800;

// A stage of the private copy on its own thread: it takes the pieces in
// order and hands each to its work, so that reading, hashing and writing
// overlap and the copy takes about as long as the slowest of the three.
class Stage {
 public:
  using Work = std::function<Error(std::span<const uint8_t>)>;
  explicit Stage(Work work) : work_(std::move(work)), thread_([this] { run(); }) {}
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  ~Stage() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      queue_.clear();
    }
    more_.notify_all();
    thread_.join();
  }

  // The bytes must stay as they are until Wait says the piece is done.
  void Add(std::span<const uint8_t> piece) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(piece);
      added_++;
    }
    more_.notify_all();
  }
  // Waits until at most pending of the pieces added are not done yet; the
  // first error of the work, which then skips the rest.
  Error Wait(size_t pending) {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return added_ - done_ <= pending; });
    return err_;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      more_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      std::span<const uint8_t> piece = queue_.front();
      queue_.pop_front();
      bool failed = !err_.ok();
      lock.unlock();
      Error e = failed ? Error{} : work_(piece);
      lock.lock();
      if (e && err_.ok()) err_ = e;
      done_++;
      done_cv_.notify_all();
    }
  }

  Work work_;
  std::mutex mu_;
  std::condition_variable more_, done_cv_;
  std::deque<std::span<const uint8_t>> queue_;
  size_t added_ = 0, done_ = 0;
  Error err_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts when everything else is ready
};

// Hands on the bytes copied so far at most about once a second, and at the
// end when asked.
class CopyProgress {
 public:
  explicit CopyProgress(std::function<void(int64_t)> report) : report_(std::move(report)) {}
  void Add(size_t n) {
    done_ += static_cast<int64_t>(n);
    if (auto now = steady_clock::now(); now - reported_ > std::chrono::seconds(1)) {
      report_(done_);
      reported_ = now;
    }
  }
  void End() { report_(done_); }

 private:
  std::function<void(int64_t)> report_;
  int64_t done_ = 0;
  steady_clock::time_point reported_ = steady_clock::now();
};

// Copies source into target, hashing what is written; the digest in
// lower-case hexadecimal.
Result<std::string> hashedCopy(const Context& ctx, winsys::File& source, winsys::File& target,
                               CopyProgress& progress) {
  // Small pieces stay in the processor's cache from the read through the
  // hash and the write, so each byte crosses memory only on its way in and
  // out; a ring of them lets the hashing and the writing run behind.
  constexpr size_t kPiece = 256 * 1024;
  constexpr size_t kPieces = 16;
  std::vector<uint8_t> ring(kPiece * kPieces);
  crypto::Sha256 hash;  // the hashing stage's alone until it is waited for
  Stage hashing([&](std::span<const uint8_t> piece) {
    hash.Update(piece);
    return Error{};
  });
  Stage writing([&](std::span<const uint8_t> piece) {
    return target.Write({reinterpret_cast<const char*>(piece.data()), piece.size()});
  });
  for (size_t i = 0;; i++) {
    // The piece read next is the oldest: both stages must be done with it.
    if (Error e = writing.Wait(kPieces - 1)) return e;
    (void)hashing.Wait(kPieces - 1);  // hashing does not fail
    if (Error e = ctx.Err()) return e;
    std::span<uint8_t> buf(ring.data() + (i % kPieces) * kPiece, kPiece);
    auto n = source.Read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    hashing.Add(buf.first(*n));
    writing.Add(buf.first(*n));
    progress.Add(*n);
  }
  if (Error e = writing.Wait(0)) return e;
  (void)hashing.Wait(0);  // hashing does not fail
  progress.End();
  return crypto::Hex(hash.Sum());
}

Error checkedCopy(const Context& ctx, const std::string& iso_path, const std::string& target_path,
                  const std::string& sha256, bool& created) {
  auto source = winsys::File::Open(iso_path);
  if (!source) return source.error();
  // The job shows how far the copy has come; an unknown size shows no share.
  auto size = winsys::FileSize(iso_path);
  setStick([&](uploadapi::USBWrite& w) {
    w.Step = "Copying the Windows download";
    w.Done = 0;
    w.Total = size ? static_cast<int64_t>(*size) : 0;
  });
  auto target = winsys::File::CreateNew(target_path);
  if (!target) return target.error();
  created = true;
  CopyProgress progress([](int64_t done) { setProgress(done); });
  auto digest = hashedCopy(ctx, *source, *target, progress);
  // Only read from: all it gave is in the copy already.
  (void)source->Close();
  Error closed = target->Close();
  if (!digest) return digest.error();
  if (closed) return closed;
  if (!EqualFold(*digest, sha256))
    return Error::New(
        "the Windows download changed after it was checked; Brindlemoor checks it again");
  return {};
}

void removeOldCopies(const std::string& dir) {
  // A copy that stays only takes room; the new copy does not depend on it.
  for (const std::string& path : privateCopies(dir)) (void)winsys::RemoveFile(path);
}

struct file {
  std::string rel;
  int64_t size = 0;
};

// Every file below dir, depth first, each folder's entries in name order.
Error walk(const std::string& root, const std::string& rel, std::vector<file>& files,
           int64_t& total) {
  std::string dir = rel.empty() ? root : winsys::JoinPath(root, rel);
  auto entries = winsys::ListFolder(dir);
  if (!entries) return entries.error();
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const winsys::FolderEntry& e : *entries) {
    std::string child = winsys::JoinPath(rel, e.name);
    if (e.kind == winsys::EntryKind::Folder) {
      if (Error err = walk(root, child, files, total)) return err;
    } else if (e.kind == winsys::EntryKind::File) {
      files.push_back({child, e.size});
      total += e.size;
    }
  }
  return {};
}

double secondsOf(steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// While a split runs, the parts already on the stick tell its progress.
class SplitWatcher {
 public:
  SplitWatcher(const Context& ctx, std::string folder, int64_t base) {
    Context watch;
    std::tie(watch, stop_) = WithCancel(ctx);
    thread_ = std::thread([watch, folder = std::move(folder), base] {
      while (watch.SleepFor(std::chrono::seconds(1)).ok()) setProgress(base + partsSize(folder));
    });
  }
  SplitWatcher(const SplitWatcher&) = delete;
  SplitWatcher& operator=(const SplitWatcher&) = delete;
  ~SplitWatcher() {
    stop_();
    thread_.join();
  }

  static int64_t partsSize(const std::string& folder) {
    int64_t sum = 0;
    auto entries = winsys::ListFolder(folder);
    if (!entries) return 0;
    for (const winsys::FolderEntry& e : *entries) {
      // Windows matches names without regard to case.
      std::string name = ToLower(e.name);
      if (e.kind == winsys::EntryKind::File && name.starts_with("install") &&
          name.ends_with(".swm"))
        sum += e.size;
    }
    return sum;
  }

 private:
  CancelFunc stop_;
  std::thread thread_;
};

}  // namespace

Result<std::string> copyISOChecked(const Context& ctx, const std::string& iso_path,
                                   const std::string& sha256) {
  std::string dir = dataDir();
  removeOldCopies(dir);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string target = winsys::JoinPath(
      dir, fmt::format("stick-{}.iso",
                       std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  bool created = false;
  if (Error e = checkedCopy(ctx, iso_path, target, sha256, created)) {
    // A file that was there before is not ours to remove.
    if (created) (void)winsys::RemoveFile(target);  // the error below says what went wrong
    return Wrapf(e,
                 "copying the Windows download (it needs as much free space on this PC as the "
                 "download's size): {}",
                 e);
  }
  return target;
}

Error copyISO(const Context& ctx, const std::string& source_root, const std::string& stick_root) {
  std::vector<file> files;
  int64_t total = 0;
  if (Error e = walk(source_root, "", files, total)) return e;
  setStick([total](uploadapi::USBWrite& w) {
    w.State = "writing";
    w.Step.clear();
    w.Done = 0;
    w.Total = total;
    w.Rate = 0;
  });
  // The private copy's bytes are no measure of this copy's rate.
  clearSamples();

  const auto start = steady_clock::now();
  int64_t done = 0;
  std::vector<char> buffer(kBufferSize);
  for (const file& f : files) {
    std::string source = winsys::JoinPath(source_root, f.rel);
    std::string destination = winsys::JoinPath(stick_root, f.rel);
    std::string folder = winsys::DirOf(destination);
    if (Error e = winsys::MakePrivateDirs(folder)) return e;

    const auto file_start = steady_clock::now();
    const bool split = f.size > kLargestWhole;
    if (!split) {
      Error e = copyFile(ctx, source, destination, buffer,
                         [done](int64_t copied) { setProgress(done + copied); });
      if (e) return e;
    } else {
      if (Error e = splitImage(ctx, source, winsys::JoinPath(folder, "install.swm"), done))
        return e;
    }
    if (f.size >= kLoggedSize) {
      auto took = steady_clock::now() - file_start;
      programLog().Printf("stick: {}, {} in {:.0f} s ({:.1f} MB/s){}", f.rel,
                          usbstick::Human(f.size), secondsOf(took), Speed(f.size, took),
                          split ? ", split by DISM" : "");
    }
    done += f.size;
    setProgress(done);
  }
  auto took = steady_clock::now() - start;
  programLog().Printf("stick: {} files, {} in {:.0f} s ({:.1f} MB/s)", files.size(),
                      usbstick::Human(total), secondsOf(took), Speed(total, took));
  return {};
}

Error copyFile(const Context& ctx, const std::string& source, const std::string& destination,
               std::span<char> buffer, const std::function<void(int64_t)>& progress) {
  auto transfer = winsys::FileTransfer::Open(source, destination);
  if (!transfer) return transfer.error();
  // No report at the end: the caller counts the whole file itself.
  CopyProgress reports(progress);
  for (;;) {
    // The partial file stays: the stick is written afresh by the next job.
    if (Error e = ctx.Err()) return e;
    auto n = transfer->Step(buffer);
    if (!n) return n.error();
    if (*n == 0) break;
    reports.Add(*n);
  }
  return transfer->Close();
}

Error splitImage(const Context& ctx, const std::string& image, const std::string& first_part,
                 int64_t base) {
  SplitWatcher watcher(ctx, winsys::DirOf(first_part), base);
  winsys::Command dism;
  dism.program = winsys::System32("dism.exe");
  dism.args = {"/English", "/Split-Image", "/ImageFile:" + image, "/SWMFile:" + first_part,
               fmt::format("/FileSize:{}", kSplitMB)};
  winsys::RunResult run = winsys::Run(ctx, winsys::HiddenCmd(std::move(dism)));
  if (!run.error) return {};
  if (Error e = ctx.Err()) return e;
  return Errorf("DISM could not split the install image: {}: {}", run.error,
                Tail(run.out + run.err));
}

}  // namespace bm::app
