// MakeImage: a raw disk file into a .mrby image. Chunks are read in order,
// encoded by a few workers at a time and written in order, so memory stays
// bounded by the chunks in flight.

#include <algorithm>
#include <deque>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "mrby/writer.h"
#include "winsys/file.h"
#include "winsys/pending_file.h"
#include "winsys/private_files.h"

namespace bm::mrby {

namespace {

constexpr size_t kChunk = kMaxRawLength;

// Fills buf from f up to its end; the bytes read.
Result<size_t> ReadFull(winsys::File& f, std::span<uint8_t> buf) {
  size_t n = 0;
  while (n < buf.size()) {
    auto r = f.Read(buf.subspan(n));
    if (!r) return r.error();
    if (*r == 0) break;
    n += *r;
  }
  return n;
}

// The file checksum of the image at path: its last 32 bytes.
Result<std::string> ImageChecksum(std::string_view path) {
  auto size = winsys::FileSize(path);
  if (!size) return Wrapf(size.error(), "reading the checksum of {}: {}", path, size.error());
  std::array<uint8_t, kChecksumSize> sum{};
  if (*size < sum.size()) return Errorf("reading the checksum of {}: the file is too short", path);
  auto f = winsys::File::Open(path);
  if (!f) return Wrapf(f.error(), "reading the checksum of {}: {}", path, f.error());
  auto n = f->ReadAt(sum, static_cast<int64_t>(*size - sum.size()));
  if (!n) return Wrapf(n.error(), "reading the checksum of {}: {}", path, n.error());
  if (*n != sum.size()) return Errorf("reading the checksum of {}: the file is too short", path);
  return crypto::Hex(sum);
}

struct Encoded {
  std::optional<Record> Rec;  // none: the chunk is as in the parent
  Manifest Pieces;
};

Result<Encoded> Encode(int64_t offset, const std::vector<uint8_t>& data, bool changed,
                       const MakeOptions& options) {
  Encoded out;
  if (!changed) return out;
  auto r = DataRecord(offset, data, options.Level);
  if (!r) return r.error();
  out.Rec = std::move(*r);
  if (options.FormatVersion >= 2) out.Pieces = mrby::Pieces(offset, data);
  return out;
}

class Maker {
 public:
  Maker(const Context& ctx, const MakeOptions& options, const Progress& progress)
      : ctx_(ctx), options_(options), progress_(progress) {}

  Error Run(std::string_view disk_path, std::string_view image_path) {
    if (options_.FormatVersion != 1 && options_.FormatVersion != 2)
      return Errorf("unsupported .mrby format version {}", options_.FormatVersion);
    auto size = winsys::FileSize(disk_path);
    if (!size) return size.error();
    size_ = static_cast<int64_t>(*size);
    auto disk = winsys::File::Open(disk_path);
    if (!disk) return disk.error();
    std::optional<winsys::File> parent;
    if (!options_.ParentImage.empty()) {
      auto p = winsys::File::Open(options_.ParentDisk);
      if (!p) return p.error();
      parent = std::move(*p);
    }
    // Written beside image_path; dropped on a failure, the unfinished image goes.
    auto out = winsys::PendingFile::Create(image_path);
    if (!out) return out.error();
    ImageWriter w(
        [&out](std::span<const uint8_t> b) {
          return out->file().Write({reinterpret_cast<const char*>(b.data()), b.size()});
        },
        options_.Level);
    if (Error e = Chunks(*disk, parent ? &*parent : nullptr, w)) return e;
    for (size_t at = 0; at < pieces_.size(); at += kMaxRawLength / kPieceSize) {
      const size_t n = std::min<size_t>(pieces_.size() - at, kMaxRawLength / kPieceSize);
      if (Error e = w.Manifest(std::span(pieces_).subspan(at, n))) return e;
    }
    if (Error e = w.Finish(options_.FinishedUTC)) return e;
    return out->Commit();
  }

 private:
  Result<std::string> Metadata(std::span<const uint8_t> first_chunk) {
    ImageMetadata m;
    m.Kind = "full";
    if (!options_.ParentImage.empty()) {
      auto sum = ImageChecksum(options_.ParentImage);
      if (!sum) return sum.error();
      m.Kind = "incremental";
      std::string id = options_.ParentID;
      if (id.empty()) {
        // The parent's file name.
        id = options_.ParentImage.substr(winsys::DirOf(options_.ParentImage).size());
        while (id.starts_with('/') || id.starts_with('\\')) id.erase(0, 1);
      }
      m.Parent = mrby::Parent{id, *sum};
    }
    m.Disk.Size = size_;
    m.Disk.SectorSize = options_.LogicalSectorSize;
    m.Disk.PartitionStyle = PartitionStyle(first_chunk, options_.LogicalSectorSize);
    m.Disk.Model = options_.Model;
    m.Disk.PhysicalSectorSize = options_.PhysicalSectorSize;
    m.Partitions = options_.Partitions;
    m.Computer = options_.Computer;
    return json::Encode(m);
  }

  Error Put(ImageWriter& w, Encoded e) {
    if (e.Rec)
      if (Error err = w.Write(*e.Rec)) return err;
    pieces_.insert(pieces_.end(), e.Pieces.begin(), e.Pieces.end());
    return {};
  }

  Error Chunks(winsys::File& disk, winsys::File* parent, ImageWriter& w) {
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const size_t workers = options_.Threads > 0 ? options_.Threads : std::min(hw, 8u);
    // Futures wait for their task when dropped, so every way out joins.
    std::deque<std::future<Result<Encoded>>> inflight;
    auto drain_one = [&]() -> Error {
      auto r = inflight.front().get();
      inflight.pop_front();
      if (!r) return r.error();
      return Put(w, std::move(*r));
    };
    int64_t offset = 0;
    while (offset < size_ || offset == 0) {
      if (Error e = ctx_.Err()) return e;
      std::vector<uint8_t> data(kChunk);
      auto n = ReadFull(disk, data);
      if (!n) return n.error();
      data.resize(*n);
      if (offset == 0) {
        auto meta = Metadata(data);
        if (!meta) return meta.error();
        if (Error e = w.Begin(options_.FormatVersion, *meta)) return e;
      }
      if (data.empty()) break;
      bool changed = true;
      if (parent) {
        std::vector<uint8_t> old(data.size());
        auto m = ReadFull(*parent, old);
        if (!m) return m.error();
        changed = *m != data.size() || old != data;
      }
      if (inflight.size() >= 2 * workers)
        if (Error e = drain_one()) return e;
      inflight.push_back(
          std::async(std::launch::async, [this, offset, changed, d = std::move(data)] {
            return Encode(offset, d, changed, options_);
          }));
      offset += static_cast<int64_t>(*n);
      if (progress_) progress_(offset, size_);
    }
    while (!inflight.empty())
      if (Error e = drain_one()) return e;
    return {};
  }

  const Context& ctx_;
  const MakeOptions& options_;
  const Progress& progress_;
  int64_t size_ = 0;
  Manifest pieces_;
};

}  // namespace

Error MakeImage(const Context& ctx, std::string_view disk_path, std::string_view image_path,
                const MakeOptions& options, const Progress& progress) {
  return Maker(ctx, options, progress).Run(disk_path, image_path);
}

}  // namespace bm::mrby
