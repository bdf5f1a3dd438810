#pragma once
// What the partition table's tests share: a primary table built byte by byte
// as a partitioning tool leaves it, a disk that records and fails its
// operations, and, on Linux, a disk image partitioned by sgdisk with the
// tool's own view of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/endian.h"
#include "gpt/gpt.h"
#include "testing/mem_disk.h"
#include "testing/temp_dir.h"

namespace bm::gpt::fixtures {

using Bytes = std::vector<uint8_t>;
using testing::MemDisk;

inline constexpr int64_t kMillion = 1'000'000;

// The checksum of a header with its own field taken as zero.
inline uint32_t crcWithoutField(std::span<const uint8_t> header) {
  Bytes copy(header.begin(), header.end());
  le::Store<uint32_t>(copy, 16, 0);
  return crypto::Crc32(copy);
}

inline const Guid kDiskID = MustGuid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

struct Part {
  Guid type;
  Guid id;
  uint64_t first = 0, last = 0, attributes = 0;
  std::u16string name;
};

inline std::vector<Part> windowsParts() {
  return {
      {kEFISystem, MustGuid("11111111-2222-4333-8444-555555555555"), 2048, 206847, 1, u"EFI"},
      {kBasicData, MustGuid("66666666-7777-4888-9999-aaaaaaaaaaaa"), 206848, 399999,
       0x8000000000000000, u"Windows"},
  };
}

// A primary table as a partitioning tool leaves it: protective MBR, header
// and entry array; the backup copy is never read, so it is not written.
struct Layout {
  int64_t sector = 512;
  int64_t sectors = kMillion;  // as the header states it
  uint32_t header_size = 92;
  uint32_t entries = 128;
  uint32_t entry_size = 128;
  uint64_t entries_lba = 2;
  std::vector<Part> parts = windowsParts();
  std::function<void(std::span<uint8_t>)> patch =
      nullptr;  // changes the header before its checksum
};

inline int64_t entrySectorsOf(const Layout& l) {
  return (int64_t{l.entries} * l.entry_size + l.sector - 1) / l.sector;
}

inline Bytes entryArrayOf(const Layout& l) {
  Bytes array(size_t{l.entries} * l.entry_size);
  for (size_t i = 0; i < l.parts.size(); i++) {
    std::span<uint8_t> slot = std::span(array).subspan(i * l.entry_size, l.entry_size);
    const Part& p = l.parts[i];
    std::copy(p.type.begin(), p.type.end(), slot.begin());
    std::copy(p.id.begin(), p.id.end(), slot.begin() + 16);
    le::Store<uint64_t>(slot, 32, p.first);
    le::Store<uint64_t>(slot, 40, p.last);
    le::Store<uint64_t>(slot, 48, p.attributes);
    for (size_t u = 0; u < p.name.size() && u < 36; u++) {
      slot[56 + 2 * u] = static_cast<uint8_t>(p.name[u]);
      slot[57 + 2 * u] = static_cast<uint8_t>(p.name[u] >> 8);
    }
    for (size_t j = 128; j < slot.size(); j++) slot[j] = static_cast<uint8_t>(0xA0 + j);
  }
  return array;
}

inline void build(MemDisk& disk, const Layout& l) {
  Bytes mbr(512);
  for (size_t i = 0; i < 446; i++) mbr[i] = static_cast<uint8_t>(i * 7);
  mbr[450] = 0xEE;
  le::Store<uint32_t>(mbr, 454, 1);
  le::Store<uint32_t>(mbr, 458,
                      static_cast<uint32_t>(std::min<int64_t>(l.sectors - 1, UINT32_MAX)));
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  ASSERT_FALSE(disk.WriteAt(mbr, 0));

  const Bytes array = entryArrayOf(l);
  const int64_t es = entrySectorsOf(l);
  Bytes sector(static_cast<size_t>(l.sector));
  std::memcpy(sector.data(), "EFI PART", 8);
  le::Store<uint32_t>(sector, 8, 0x00010000);
  le::Store<uint32_t>(sector, 12, l.header_size);
  le::Store<uint64_t>(sector, 24, 1);
  le::Store<uint64_t>(sector, 32, l.sectors - 1);
  le::Store<uint64_t>(sector, 40, l.entries_lba + es);
  le::Store<uint64_t>(sector, 48, l.sectors - es - 2);
  std::copy(kDiskID.begin(), kDiskID.end(), sector.begin() + 56);
  le::Store<uint64_t>(sector, 72, l.entries_lba);
  le::Store<uint32_t>(sector, 80, l.entries);
  le::Store<uint32_t>(sector, 84, l.entry_size);
  le::Store<uint32_t>(sector, 88, crypto::Crc32(array));
  for (size_t i = 92; i < std::min<size_t>(l.header_size, sector.size()); i++)
    sector[i] = static_cast<uint8_t>(0x5A ^ i);
  if (l.patch) l.patch(sector);
  le::Store<uint32_t>(
      sector, 16,
      crcWithoutField(std::span(sector).first(std::min<size_t>(l.header_size, sector.size()))));
  ASSERT_FALSE(disk.WriteAt(sector, l.sector));
  ASSERT_FALSE(disk.WriteAt(array, static_cast<int64_t>(l.entries_lba) * l.sector));
}

inline std::function<void(std::span<uint8_t>)> field32(size_t at, uint32_t v) {
  return [=](std::span<uint8_t> h) { le::Store<uint32_t>(h, at, v); };
}
inline std::function<void(std::span<uint8_t>)> field64(size_t at, uint64_t v) {
  return [=](std::span<uint8_t> h) { le::Store<uint64_t>(h, at, v); };
}

// Counts and records the disk operations, and fails the one numbered fail_at
// (from 1) with failure.
class Recorder : public io::ReadWriterAt {
 public:
  explicit Recorder(MemDisk& disk) : disk_(disk) {}
  struct Op {
    char kind;
    int64_t offset;
    size_t size;
    bool operator==(const Op&) const = default;
  };
  Error ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    ops.push_back({'R', offset, buf.size()});
    return ops.size() == fail_at ? failure : disk_.ReadAt(buf, offset);
  }
  Error WriteAt(std::span<const uint8_t> bytes, int64_t offset) override {
    ops.push_back({'W', offset, bytes.size()});
    return ops.size() == fail_at ? failure : disk_.WriteAt(bytes, offset);
  }
  std::vector<Op> ops;
  size_t fail_at = 0;
  Error failure = Error::New("the device is not ready");

 private:
  MemDisk& disk_;
};

inline void expectSameEntries(const std::vector<Entry>& got, const std::vector<Entry>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].Type, want[i].Type) << i;
    EXPECT_EQ(got[i].ID, want[i].ID) << i;
    EXPECT_EQ(got[i].First, want[i].First) << i;
    EXPECT_EQ(got[i].Last, want[i].Last) << i;
    EXPECT_EQ(got[i].Attributes, want[i].Attributes) << i;
    EXPECT_EQ(got[i].Name, want[i].Name) << i;
  }
}

#ifndef _WIN32

// The disk image file as a disk.
class FileDisk : public io::ReadWriterAt {
 public:
  explicit FileDisk(const std::filesystem::path& p)
      : f_(p, std::ios::binary | std::ios::in | std::ios::out) {}
  Error ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    f_.seekg(offset);
    f_.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    if (!f_) return Errorf("reading {} bytes at {} failed", buf.size(), offset);
    return {};
  }
  Error WriteAt(std::span<const uint8_t> bytes, int64_t offset) override {
    f_.seekp(offset);
    f_.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
    f_.flush();
    if (!f_) return Errorf("writing {} bytes at {} failed", bytes.size(), offset);
    return {};
  }

 private:
  std::fstream f_;
};

// The tool's output (both streams) and whether it exited with 0.
inline std::string run(const std::string& command, bool* ok = nullptr) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  if (ok) *ok = status == 0;
  return out;
}

// The text after "label: " up to the end of its line.
inline std::string field(const std::string& output, const std::string& label) {
  const size_t at = output.find(label + ": ");
  if (at == std::string::npos) return "";
  const size_t from = at + label.size() + 2;
  return output.substr(from, output.find('\n', from) - from);
}

inline std::string firstWord(const std::string& text) { return text.substr(0, text.find(' ')); }

// One partition as `sgdisk -i` describes it.
struct Listed {
  std::string type, id, name;
  uint64_t first = 0, last = 0;
};

inline Listed listed(const std::filesystem::path& image, int number) {
  const std::string out = run(fmt::format("sgdisk -i {} '{}'", number, image.string()));
  Listed l;
  l.type = firstWord(field(out, "Partition GUID code"));
  l.id = field(out, "Partition unique GUID");
  l.first = std::stoull(firstWord(field(out, "First sector")));
  l.last = std::stoull(firstWord(field(out, "Last sector")));
  const std::string name = field(out, "Partition name");
  l.name = name.size() >= 2 ? name.substr(1, name.size() - 2) : name;  // drop the quotes
  return l;
}

inline Guid diskID(const Table& t) {
  Guid g;
  std::copy_n(t.header.begin() + 56, 16, g.begin());
  return g;
}

inline constexpr int64_t kImageSize = 200 << 20;

// A disk image partitioned as a Windows disk by sgdisk.
class GptSgdisk : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "disk.img";
    std::ofstream(image_, std::ios::binary).close();
    std::filesystem::resize_file(image_, kImageSize);
    bool ok = false;
    std::string out =
        run(fmt::format(
                "sgdisk -o -n 1:2048:+100M -t 1:ef00 -c 1:EFI -n 2:0:0 -t 2:0700 -c 2:Windows '{}'",
                image_.string()),
            &ok);
    ASSERT_TRUE(ok) << out;
  }

  Table read(int64_t size) {
    FileDisk disk(image_);
    Result<Table> t = Read(disk, 512, size);
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : Table{};
  }

  void expectVerified(const std::filesystem::path& image) {
    const std::string out = run(fmt::format("sgdisk -v '{}'", image.string()));
    EXPECT_NE(out.find("No problems found."), std::string::npos) << out;
  }

  testing::TempDir dir_;
  std::filesystem::path image_;
};

#endif

}  // namespace bm::gpt::fixtures
