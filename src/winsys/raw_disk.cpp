#include "winsys/raw_disk.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "winsys/raw_disk_device.h"

namespace bm::winsys {

namespace {

// Uncached devices want buffers aligned to their physical sectors; 4 KiB
// covers every disk in use.
constexpr std::align_val_t kAlign{4096};

bool aligned(const void* p) {
  return reinterpret_cast<uintptr_t>(p) % static_cast<uintptr_t>(kAlign) == 0;
}

}  // namespace

// Memory from the aligned new must go back through the matching aligned delete.
void RawDisk::AlignedFree::operator()(uint8_t* p) const { ::operator delete[](p, kAlign); }

Result<std::unique_ptr<RawDisk>> RawDisk::Open(int number) {
  auto dev = OpenDiskDevice(number, DiskAccess{}, DiskWay::kGathered);
  if (!dev) return dev.error();
  return std::unique_ptr<RawDisk>(new RawDisk(std::move(dev->file), std::move(dev->path), dev->size,
                                              dev->sector, dev->aligned_memory));
}

Result<std::unique_ptr<ExactDisk>> ExactDisk::Open(int number, DiskAccess access) {
  auto dev = OpenDiskDevice(number, access, DiskWay::kExact);
  if (!dev) return dev.error();
  return std::unique_ptr<ExactDisk>(
      new ExactDisk(std::move(dev->file), std::move(dev->path), dev->size, dev->holds));
}

RawDisk::RawDisk(File file, std::string path, int64_t size, int64_t sector, bool aligned_memory)
    : file_(std::move(file)),
      path_(std::move(path)),
      size_(size),
      sector_(sector > 0 ? sector : 512),
      aligned_memory_(aligned_memory),
      buf_(static_cast<uint8_t*>(::operator new[](kStretch, kAlign))) {}

RawDisk::~RawDisk() {
  // Whatever was gathered belongs on the disk even when nobody asks how it
  // went; a caller that cares has called Flush.
  (void)writePending();
}

Error RawDisk::checkRange(size_t length, int64_t offset) const {
  // Subtracting from size_ avoids the overflow that offset + length could have. On a 1000-byte
  // disk, 200 bytes at 900 fail because 200 > 100, while 0 bytes at 1000 pass.
  if (offset < 0 || offset > size_ || static_cast<int64_t>(length) > size_ - offset)
    return Errorf("{} bytes at {} lie outside the {}-byte disk {}", length, offset, size_, path_);
  return {};
}

Error RawDisk::writePending() {
  if (pending_ == 0) return {};
  // Emptied before the write, so a failed run is reported once and dropped, not tried again by the
  // next call or the destructor.
  const size_t n = std::exchange(pending_, 0);
  return file_.WriteAt({buf_.get(), n}, pending_at_);
}

Error RawDisk::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  if (Error e = checkRange(buf.size(), offset)) return e;
  if (Error e = writePending()) return e;
  const int64_t sector = sector_;
  while (!buf.empty()) {
    // Only whole sectors, in memory the device accepts, can be read straight into the caller's
    // buffer.
    const bool whole = offset % sector == 0 && buf.size() % static_cast<size_t>(sector) == 0;
    if (whole && (!aligned_memory_ || aligned(buf.data()))) {
      auto got = file_.ReadAt(buf, offset);
      if (!got) return got.error();
      if (*got != buf.size()) return Errorf("read {}: the disk ended early", path_);
      return {};
    }
    // Through the buffer, rounded out to whole sectors.
    const int64_t start = offset / sector * sector;
    const int64_t skip = offset - start;
    const int64_t want =
        std::min(static_cast<int64_t>(buf.size()), static_cast<int64_t>(kStretch) - skip);
    // With 512-byte sectors, 100 bytes at 700 give start 512, skip 188 and span_end 1311 / 512 *
    // 512 = 1024, so one sector is read. size_ caps the rounding at the end of the disk.
    const int64_t span_end = std::min(size_, (offset + want + sector - 1) / sector * sector);
    auto got = file_.ReadAt({buf_.get(), static_cast<size_t>(span_end - start)}, start);
    if (!got) return got.error();
    // A short read is fine as long as it covers the bytes asked for; the rounding beyond them may
    // be missing.
    if (static_cast<int64_t>(*got) < skip + want)
      return Errorf("read {}: the disk ended early", path_);
    std::memcpy(buf.data(), buf_.get() + skip, static_cast<size_t>(want));
    buf = buf.subspan(static_cast<size_t>(want));
    offset += want;
  }
  return {};
}

Error RawDisk::WriteAt(std::span<const uint8_t> bytes, int64_t offset) {
  if (Error e = checkRange(bytes.size(), offset)) return e;
  // Part sectors are refused and not filled up from the disk, unlike in ReadAt.
  if (offset % sector_ != 0 || bytes.size() % static_cast<size_t>(sector_) != 0)
    return Errorf("write of {} bytes at {} is not in whole {}-byte sectors of {}", bytes.size(),
                  offset, sector_, path_);
  while (!bytes.empty()) {
    // The buffer holds one unbroken run. With 4096 bytes pending at 0, a write at 4096 joins them,
    // but one at 8192 sends them out first. An error here is about those earlier bytes.
    if (pending_ > 0 && offset != pending_at_ + static_cast<int64_t>(pending_)) {
      if (Error e = writePending()) return e;
    }
    // A write as large as the buffer goes as it is, when the device can
    // take its memory: copying it would gain nothing.
    if (pending_ == 0 && bytes.size() >= kStretch && (!aligned_memory_ || aligned(bytes.data())))
      return file_.WriteAt(bytes, offset);
    if (pending_ == 0) pending_at_ = offset;
    const size_t n = std::min(bytes.size(), kStretch - pending_);
    std::memcpy(buf_.get() + pending_, bytes.data(), n);
    pending_ += n;
    bytes = bytes.subspan(n);
    offset += static_cast<int64_t>(n);
    // A full buffer goes out at once, so the next round always finds room and n is never 0.
    if (pending_ == kStretch) {
      if (Error e = writePending()) return e;
    }
  }
  return {};
}

// The gathered bytes must be written before the sync, or it would not cover them.
Error RawDisk::Flush() {
  if (Error e = writePending()) return e;
  return file_.Sync();
}

}  // namespace bm::winsys
