#include "app/stick/copy_iso.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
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
    bool wake;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(piece);
      added_++;
      wake = idle_ && (queue_.size() >= kWakeAt || wanted_ != kNobody);
    }
    if (wake) more_.notify_all();
  }
  // Waits until at most pending of the pieces added are not done yet; the
  // first error of the work, which then skips the rest.
  Error Wait(size_t pending) {
    std::unique_lock lock(mu_);
    if (added_ - done_ > pending) {
      wanted_ = pending;
      if (idle_) more_.notify_all();
      done_cv_.wait(lock, [&] { return added_ - done_ <= pending; });
      wanted_ = kNobody;
    }
    return err_;
  }

 private:
  // A stage that has caught up sleeps until this many pieces wait for it, or
  // until someone waits for it, so that neither side is woken for every
  // piece: on a busy machine a wake-up can take long.
  static constexpr size_t kWakeAt = 4;
  static constexpr size_t kNobody = SIZE_MAX;

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      idle_ = true;
      more_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      idle_ = false;
      if (stop_) return;
      std::span<const uint8_t> piece = queue_.front();
      queue_.pop_front();
      bool failed = !err_.ok();
      lock.unlock();
      Error e = failed ? Error{} : work_(piece);
      lock.lock();
      if (e && err_.ok()) err_ = e;
      done_++;
      if (wanted_ != kNobody && added_ - done_ <= wanted_) done_cv_.notify_all();
    }
  }

  Work work_;
  std::mutex mu_;
  std::condition_variable more_, done_cv_;
  std::deque<std::span<const uint8_t>> queue_;
  size_t added_ = 0, done_ = 0;
  size_t wanted_ = kNobody;  // what a waiter waits for: at most this many pending
  Error err_;
  bool stop_ = false;
  bool idle_ = false;   // the thread waits for pieces
  std::thread thread_;  // last: it starts when everything else is ready
};

// Asks for the bytes of the files a copy reads, in its order, up to kAhead
// past where the copy has got, on a thread of its own: the device then has
// many reads at hand (the next small files while a small one is copied, the
// next pieces of a large one) where the copy alone asks for one at a time.
class Prefetch {
 public:
  struct Item {
    std::string path;
    int64_t size = 0;
    bool read = true;  // false for a file the copy itself does not read
  };
  explicit Prefetch(std::vector<Item> items)
      : items_(std::move(items)), thread_([this] { run(); }) {}
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;
  ~Prefetch() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    moved_.notify_all();
    thread_.join();
  }

  // The copy has got this far through the items' bytes, in order.
  void Reached(int64_t position) {
    {
      std::lock_guard lock(mu_);
      if (position <= reached_) return;
      reached_ = position;
    }
    moved_.notify_all();
  }

 private:
  static constexpr int64_t kAhead = 64 * 1024 * 1024;
  static constexpr int64_t kAsk = 4 * 1024 * 1024;

  void run() {
    int64_t asked = 0;
    for (const Item& item : items_) {
      // A file that cannot be opened is the copy's to report.
      std::optional<winsys::ReadAhead> file;
      if (item.read)
        if (auto opened = winsys::ReadAhead::Open(item.path)) file = std::move(*opened);
      if (!file) {
        asked += item.size;
        continue;
      }
      for (int64_t at = 0; at < item.size; at += kAsk) {
        const int64_t n = std::min(kAsk, item.size - at);
        {
          std::unique_lock lock(mu_);
          moved_.wait(lock, [&] { return stop_ || asked - reached_ < kAhead; });
          if (stop_) return;
        }
        // Only a hint: the copy's own reads say what the file holds.
        (void)file->Ask(at, n);
        asked += n;
      }
    }
  }

  const std::vector<Item> items_;
  std::mutex mu_;
  std::condition_variable moved_;
  int64_t reached_ = 0;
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
                               CopyProgress& progress, Prefetch& prefetch) {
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
  int64_t read = 0;
  size_t free = kPieces;  // pieces of the ring, oldest first, that both stages are done with
  for (size_t i = 0;; i++) {
    if (free == 0) {
      // Half the ring at a time, so that this thread too is woken once
      // every few pieces rather than for each piece of the slowest stage.
      if (Error e = writing.Wait(kPieces / 2)) return e;
      (void)hashing.Wait(kPieces / 2);  // hashing does not fail
      free = kPieces / 2;
    }
    free--;
    if (Error e = ctx.Err()) return e;
    std::span<uint8_t> buf(ring.data() + (i % kPieces) * kPiece, kPiece);
    auto n = source.Read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    read += static_cast<int64_t>(*n);
    prefetch.Reached(read);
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
  auto digest = [&] {
    Prefetch prefetch({{.path = iso_path, .size = size ? static_cast<int64_t>(*size) : 0}});
    return hashedCopy(ctx, *source, *target, progress, prefetch);
  }();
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

// copyFile, telling step the bytes of the file copied so far after every step.
Error copyFileStepping(const Context& ctx, const std::string& source,
                       const std::string& destination, std::span<char> buffer,
                       const std::function<void(int64_t)>& progress,
                       const std::function<void(int64_t)>& step) {
  auto transfer = winsys::FileTransfer::Open(source, destination);
  if (!transfer) return transfer.error();
  // No report at the end: the caller counts the whole file itself.
  CopyProgress reports(progress);
  int64_t copied = 0;
  for (;;) {
    // The partial file stays: the stick is written afresh by the next job.
    if (Error e = ctx.Err()) return e;
    auto n = transfer->Step(buffer);
    if (!n) return n.error();
    if (*n == 0) break;
    copied += static_cast<int64_t>(*n);
    step(copied);
    reports.Add(*n);
  }
  return transfer->Close();
}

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

  std::vector<Prefetch::Item> reads;
  for (const file& f : files)
    reads.push_back({.path = winsys::JoinPath(source_root, f.rel),
                     .size = f.size,
                     .read = f.size <= kLargestWhole});
  Prefetch prefetch(std::move(reads));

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
      Error e = copyFileStepping(
          ctx, source, destination, buffer, [done](int64_t copied) { setProgress(done + copied); },
          [&, done](int64_t copied) { prefetch.Reached(done + copied); });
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
    prefetch.Reached(done);
    setProgress(done);
  }
  auto took = steady_clock::now() - start;
  programLog().Printf("stick: {} files, {} in {:.0f} s ({:.1f} MB/s)", files.size(),
                      usbstick::Human(total), secondsOf(took), Speed(total, took));
  return {};
}

Error copyFile(const Context& ctx, const std::string& source, const std::string& destination,
               std::span<char> buffer, const std::function<void(int64_t)>& progress) {
  return copyFileStepping(ctx, source, destination, buffer, progress, [](int64_t) {});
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
