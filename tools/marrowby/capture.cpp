#include "marrowby/capture.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "gpt/gpt.h"
#include "mrby/writer.h"
#include "winsys/pending_file.h"
#include "winsys/write_back.h"

namespace bm::marrowby {

Result<std::string> DescribeDisk(io::ReaderAt& disk, const DiskFacts& facts,
                                 const std::vector<VolumeFacts>& volumes,
                                 std::string_view computer) {
  mrby::ImageMetadata m;
  m.Kind = "full";
  m.Disk.Size = facts.Size;
  m.Disk.SectorSize = facts.LogicalSectorSize;
  m.Disk.PhysicalSectorSize = facts.PhysicalSectorSize;
  m.Disk.Model = std::string(TrimSpace(facts.Model));
  m.Computer = std::string(computer);

  // The style needs the first two sectors; a disk too small for them is RAW.
  std::vector<uint8_t> start(
      static_cast<size_t>(std::clamp<int64_t>(2 * facts.LogicalSectorSize, 0, facts.Size)));
  if (Error e = disk.ReadAt(start, 0)) return Wrapf(e, "reading the disk's start: {}", e);
  m.Disk.PartitionStyle = mrby::PartitionStyle(start, facts.LogicalSectorSize);

  auto volume_at = [&volumes](int64_t offset) -> const VolumeFacts* {
    for (const VolumeFacts& v : volumes)
      if (v.Offset == offset) return &v;
    return nullptr;
  };
  auto add = [&m](int64_t number, int64_t offset, int64_t length, std::string name,
                  const VolumeFacts* v) {
    restore::Partition p{number, offset, length, std::move(name), {}, {}, {}};
    if (v) {
      p.FileSystem = v->FileSystem;
      p.Label = v->Label;
      p.MountPaths = v->MountPaths;
    }
    m.Partitions.push_back(std::move(p));
  };
  if (m.Disk.PartitionStyle == "GPT") {
    auto table = gpt::Read(disk, facts.LogicalSectorSize, facts.Size);
    if (!table) return Wrapf(table.error(), "reading the disk's GPT: {}", table.error());
    for (size_t i = 0; i < table->Entries.size(); i++) {
      const gpt::Entry& e = table->Entries[i];
      if (!e.Used()) continue;
      const int64_t offset = static_cast<int64_t>(e.First) * facts.LogicalSectorSize;
      const int64_t length = static_cast<int64_t>(e.Last - e.First + 1) * facts.LogicalSectorSize;
      add(static_cast<int64_t>(i) + 1, offset, length, e.Name, volume_at(offset));
    }
  } else {
    std::vector<VolumeFacts> sorted = volumes;
    std::ranges::sort(sorted, {}, &VolumeFacts::Offset);
    for (size_t i = 0; i < sorted.size(); i++)
      add(static_cast<int64_t>(i) + 1, sorted[i].Offset, sorted[i].Length, "", &sorted[i]);
  }
  return json::Encode(m);
}

Result<mrby::CaptureResult> WriteImageFile(const Context& ctx, std::string_view path,
                                           const mrby::Plan& plan,
                                           std::span<io::ReaderAt* const> sources,
                                           std::string_view metadata, mrby::LineWriter& report) {
  auto out = winsys::PendingFile::Create(path);
  if (!out) return Wrapf(out.error(), "creating {}: {}", path, out.error());
  const int64_t total = mrby::PlannedReads(plan);
  report.Progress(0, total);
  // What is written goes on to the device meanwhile, so that the flush
  // before the image is named waits only for the last stretch.
  winsys::WriteBehind write_back(out->file());
  int64_t written = 0;
  auto res = mrby::WriteCapture(
      ctx, plan, sources, metadata,
      [&](std::span<const uint8_t> b) {
        if (Error e = out->file().Write({reinterpret_cast<const char*>(b.data()), b.size()}))
          return e;
        written += static_cast<int64_t>(b.size());
        write_back.FinishedBelow(written);
        return Error{};
      },
      {}, [&report](int64_t done, int64_t all) { report.Progress(done, all); });
  write_back.Stop();  // before the file is flushed or removed
  // Dropping out removes the unfinished file.
  if (!res) return res.error();
  report.Phase("Saving the image");
  if (Error e = out->Commit()) return Wrapf(e, "saving {}: {}", path, e);
  return res;
}

}  // namespace bm::marrowby
