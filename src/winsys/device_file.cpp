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
  // A unit that no piece is a whole number of would make every transfer
  // fail; no device has one, but the answer comes from outside.
  if (!std::has_single_bit(opened->unit) || opened->unit > kPiece) {
    std::unique_ptr<DeviceFile> closing(new DeviceFile(std::string(path), *opened));
    return Errorf("open {}: its device's sector size {} is not one this program can read in", path,
                  opened->unit);
  }
  return std::unique_ptr<DeviceFile>(new DeviceFile(std::string(path), *opened));
}

DeviceFile::DeviceFile(std::string path, const Opened& opened)
    : path_(std::move(path)),
      handle_(opened.handle),
      size_(opened.size),
      unit_(opened.unit),
      piece_(nullptr, AlignedFree{std::max(opened.unit, kPage)}) {}

DeviceFile::~DeviceFile() { closeDevice(); }

// One piece from the device. A transfer ends short only at the end of the
// file; one that ends on a whole unit may have met the end exactly, which the
// next one, of no bytes, then shows.
Error DeviceFile::fill() {
  if (!piece_)
    piece_.reset(static_cast<uint8_t*>(
        ::operator new[](kPiece, std::align_val_t{piece_.get_deleter().align})));
  size_t got = 0;
  while (got < kPiece) {
    const std::span<uint8_t> into{piece_.get() + got, kPiece - got};
    const int64_t at = next_ + static_cast<int64_t>(got);
    // What an uncached transfer must be, held here too, as not every system
    // refuses other transfers (Wine reads them through its cache).
    if (at % static_cast<int64_t>(unit_) != 0 || into.size() % unit_ != 0 ||
        reinterpret_cast<uintptr_t>(into.data()) % unit_ != 0)
      return Errorf("read {}: {} bytes at {} are not whole sectors of {} bytes", path_, into.size(),
                    at, unit_);
    auto n = readDevice(into, at);
    if (!n) return n.error();
    got += *n;
    if (*n == 0 || got % unit_ != 0) {
      end_of_file_ = true;
      break;
    }
  }
  next_ += static_cast<int64_t>(got);
  begin_ = 0;
  end_ = got;
  return {};
}

Result<size_t> DeviceFile::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  if (begin_ == end_) {
    if (end_of_file_) return size_t{0};
    if (Error e = fill()) return e;
    if (begin_ == end_) return size_t{0};
  }
  const size_t n = std::min(buf.size(), end_ - begin_);
  std::memcpy(buf.data(), piece_.get() + begin_, n);
  begin_ += n;
  return n;
}

}  // namespace bm::winsys
