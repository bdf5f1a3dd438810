#include "winsys/device_file.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace bm::winsys {

namespace {

// Memory for uncached transfers: page-aligned at least, as the system's own
// buffers are.
constexpr size_t kPage = 4096;

}  // namespace

void DeviceFile::AlignedFree::operator()(uint8_t* p) const {
  ::operator delete[](p, std::align_val_t{align});
}

Result<std::unique_ptr<DeviceFile>> DeviceFile::Open(std::string_view path) {
  auto opened = openDevice(path);
  if (!opened) return opened.error();
  std::unique_ptr<DeviceFile> file(new DeviceFile(std::string(path), *opened));
  // A unit that no piece is a whole number of would make every transfer
  // fail; no device has one, but the answer comes from outside.
  if (!std::has_single_bit(opened->unit) || opened->unit > kPiece)
    return Errorf("open {}: its device's sector size {} is not one this program can read in", path,
                  opened->unit);
  return file;
}

DeviceFile::DeviceFile(std::string path, const Opened& opened)
    : path_(std::move(path)), handle_(opened.handle), size_(opened.size), unit_(opened.unit) {}

DeviceFile::~DeviceFile() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  if (reader_.joinable()) reader_.join();  // after the one read it may be in
  closeDevice();
}

// One piece from the device. A transfer ends short only at the end of the
// file; one that ends on a whole unit may have met the end exactly, which the
// next one, of no bytes, then shows.
Error DeviceFile::fill(Piece& piece, int64_t at) {
  size_t got = 0;
  while (got < kPiece) {
    const std::span<uint8_t> into{piece.bytes.get() + got, kPiece - got};
    const int64_t from = at + static_cast<int64_t>(got);
    // What an uncached transfer must be, held here too, as not every system
    // refuses other transfers (Wine reads them through its cache).
    if (from % static_cast<int64_t>(unit_) != 0 || into.size() % unit_ != 0 ||
        reinterpret_cast<uintptr_t>(into.data()) % unit_ != 0)
      return Errorf("read {}: {} bytes at {} are not whole sectors of {} bytes", path_, into.size(),
                    from, unit_);
    auto n = readDevice(into, from);
    if (!n) return n.error();
    got += *n;
    if (*n == 0 || got % unit_ != 0) {
      piece.last = true;
      break;
    }
  }
  piece.length = got;
  return {};
}

void DeviceFile::readAhead() {
  int64_t at = 0;
  for (size_t i = 0;; i ^= 1) {
    Piece& piece = pieces_[i];
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return stop_ || !piece.full; });
      if (stop_) return;
    }
    // Not full: the piece is this thread's alone until it says otherwise.
    piece.last = false;
    Error e = fill(piece, at);
    at += static_cast<int64_t>(piece.length);
    const bool last = piece.last || !e.ok();
    {
      std::lock_guard lock(mu_);
      piece.error = std::move(e);
      piece.last = last;
      piece.full = true;
    }
    changed_.notify_all();
    if (last) return;
  }
}

void DeviceFile::startReading() {
  const size_t align = std::max(unit_, kPage);
  for (Piece& p : pieces_)
    p.bytes = {static_cast<uint8_t*>(::operator new[](kPiece, std::align_val_t{align})),
               AlignedFree{align}};
  reader_ = std::thread([this] { readAhead(); });
}

Result<size_t> DeviceFile::Read(std::span<uint8_t> buf) {
  if (!failed_.ok()) return failed_;
  if (buf.empty() || ended_) return size_t{0};
  if (!reader_.joinable()) startReading();
  Piece& piece = pieces_[current_];
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return piece.full; });
  }
  if (!piece.error.ok()) {
    failed_ = piece.error;
    return failed_;
  }
  const size_t n = std::min(buf.size(), piece.length - begin_);
  std::memcpy(buf.data(), piece.bytes.get() + begin_, n);
  begin_ += n;
  if (begin_ == piece.length) {
    if (piece.last) {
      ended_ = true;
    } else {
      {
        std::lock_guard lock(mu_);
        piece.full = false;
      }
      changed_.notify_all();
      begin_ = 0;
      current_ ^= 1;
    }
  }
  return n;
}

}  // namespace bm::winsys
