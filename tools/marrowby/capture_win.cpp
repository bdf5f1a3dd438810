// The system disk of a real PC, consistently: a shadow copy of each NTFS
// volume with a drive letter or mount folder is taken first, those volumes'
// bytes are read from the shadow copies with their free clusters (from each
// copy's volume bitmap) stored as zeros, and the rest of the disk (partition
// tables, the EFI system, reserved and recovery partitions, which nothing
// writes while Windows runs) is read from the disk itself.
// Without a snapshot the capture fails: never a silent inconsistent copy.

#include "base/win/windows.h"
// The order matters: the shadow copy headers need COM's declarations.
#include <objbase.h>
#include <vsbackup.h>
#include <vss.h>
#include <vswriter.h>
#include <winioctl.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "base/utf16.h"
#include "base/win/handle.h"
#include "marrowby/capture.h"
#include "marrowby/snapshot_volumes.h"
#include "windisk/windisk.h"
#include "winsys/syserror.h"

namespace bm::marrowby {

namespace {

Error HResult(std::string_view what, HRESULT hr) {
  return Errorf("{} (0x{:08X})", what, static_cast<uint32_t>(hr));
}

// Reads an open disk or volume device at offsets. Positional reads on one
// handle may come from several threads at once.
class DeviceReader : public io::ReaderAt {
 public:
  DeviceReader(std::string name, HANDLE h) : name_(std::move(name)), h_(h) {}
  HANDLE handle() const { return h_.get(); }
  Error ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    while (!buf.empty()) {
      OVERLAPPED ov{};
      ov.Offset = static_cast<DWORD>(offset);
      ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
      DWORD got = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
      if (!ReadFile(h_.get(), buf.data(), want, &got, &ov)) {
        Error err = winsys::LastError();
        return Wrapf(err, "reading {} at {}: {}", name_, offset, err);
      }
      if (got == 0) return Errorf("reading {} at {}: the device ended", name_, offset);
      buf = buf.subspan(got);
      offset += got;
    }
    return {};
  }

 private:
  std::string name_;
  win::Handle h_;
};

Result<std::unique_ptr<DeviceReader>> OpenDevice(const std::string& path) {
  HANDLE h = CreateFileW(ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winsys::LastPathError("open", path);
  return std::make_unique<DeviceReader>(path, h);
}

// Waits for an asynchronous shadow copy step, checking ctx between waits.
// A step that failed leaves its status in *failed when that is given.
Error Await(const Context& ctx, IVssAsync* async, std::string_view what,
            HRESULT* failed = nullptr) {
  if (!async) return Errorf("{}: the snapshot service gave nothing to wait for", what);
  Error err;
  for (;;) {
    if (Error e = ctx.Err()) {
      async->Cancel();
      err = e;
      break;
    }
    (void)async->Wait(500);  // the status below says how it went
    HRESULT status = S_OK;
    HRESULT hr = async->QueryStatus(&status, nullptr);
    if (FAILED(hr)) {
      err = HResult(what, hr);
      break;
    }
    if (status == VSS_S_ASYNC_PENDING) continue;
    // Cancelled by the service, not by us (ctx is checked above): not done.
    if (status == VSS_S_ASYNC_CANCELLED)
      err = Errorf("{}: the snapshot service cancelled it", what);
    else if (FAILED(status))
      err = HResult(what, status);
    if (err && failed) *failed = status;
    break;
  }
  async->Release();
  return err;
}

// The free bytes of a volume (its GUID path), or -1.
int64_t FreeBytes(const std::string& volume) {
  ULARGE_INTEGER free{};
  if (!GetDiskFreeSpaceExW(ToWide(volume).c_str(), nullptr, nullptr, &free)) return -1;
  return static_cast<int64_t>(free.QuadPart);
}

// A volume to snapshot: its GUID path (with the trailing backslash the
// snapshot service names it with) and the name people know it by.
struct SnapshotTarget {
  std::string GUIDPath;
  std::string Name;
};

// One shadow copy set over some volumes, deleted and released however the
// capture ends. A capture that ends without Complete, once the set was
// started, tells the writers that the backup was abandoned.
class Snapshot {
 public:
  ~Snapshot() {
    if (backup_) {
      // The writers hear that the backup was abandoned; the service ignores
      // this when nothing is underway, and its answer changes nothing here.
      if (started_ && !completed_) (void)backup_->AbortBackup();
      if (started_) {
        LONG deleted = 0;
        VSS_ID failed{};
        (void)backup_->DeleteSnapshots(set_, VSS_OBJECT_SNAPSHOT_SET, TRUE, &deleted, &failed);
      }
      backup_->Release();
    }
    if (com_) CoUninitialize();
  }

  // Snapshots of the volumes (\\?\Volume{...}\ names); the device of each
  // snapshot, in the same order.
  Result<std::vector<std::string>> Take(const Context& ctx,
                                        const std::vector<SnapshotTarget>& volumes) {
    const char* kNoService = "this PC cannot make a snapshot of its volumes";
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return HResult("starting COM", hr);
    com_ = true;
    // The writers call back into this process; RPC_E_TOO_LATE means the
    // process has set its security already, which serves as well.
    hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                              RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr);
    if (FAILED(hr) && hr != RPC_E_TOO_LATE) return HResult("setting COM security", hr);
    hr = CreateVssBackupComponents(&backup_);
    if (FAILED(hr) || !backup_) return HResult(kNoService, hr);
    if (FAILED(hr = backup_->InitializeForBackup(nullptr))) return HResult(kNoService, hr);
    if (FAILED(hr = backup_->SetContext(VSS_CTX_BACKUP))) return HResult(kNoService, hr);
    if (FAILED(hr = backup_->SetBackupState(false, false, VSS_BT_COPY, false)))
      return HResult(kNoService, hr);
    IVssAsync* async = nullptr;
    if (FAILED(hr = backup_->GatherWriterMetadata(&async))) return HResult(kNoService, hr);
    if (Error e = Await(ctx, async, "asking the snapshot writers")) return e;
    if (FAILED(hr = backup_->StartSnapshotSet(&set_))) return HResult(kNoService, hr);
    started_ = true;
    std::vector<VSS_ID> ids;
    for (const SnapshotTarget& v : volumes) {
      std::wstring name = ToWide(v.GUIDPath);
      VSS_ID id{};
      hr = backup_->AddToSnapshotSet(name.data(), GUID_NULL, &id);
      if (FAILED(hr)) return HResult(fmt::format("adding {} to the snapshot", v.Name), hr);
      ids.push_back(id);
    }
    async = nullptr;
    if (FAILED(hr = backup_->PrepareForBackup(&async)))
      return HResult("preparing the snapshot", hr);
    if (Error e = Await(ctx, async, "preparing the snapshot")) return e;
    async = nullptr;
    // The service does not say which volume lacked room; their free room does.
    auto failed = [&volumes](HRESULT status) {
      std::vector<VolumeRoom> room;
      for (const SnapshotTarget& v : volumes) room.push_back({v.Name, FreeBytes(v.GUIDPath)});
      return SnapshotError("making the snapshot", static_cast<uint32_t>(status), room);
    };
    if (FAILED(hr = backup_->DoSnapshotSet(&async))) return failed(hr);
    HRESULT status = S_OK;
    if (Error e = Await(ctx, async, "making the snapshot", &status))
      return FAILED(status) ? failed(status) : e;
    std::vector<std::string> devices;
    for (const VSS_ID& id : ids) {
      VSS_SNAPSHOT_PROP prop{};
      if (FAILED(hr = backup_->GetSnapshotProperties(id, &prop)))
        return HResult("reading the snapshot", hr);
      devices.push_back(prop.m_pwszSnapshotDeviceObject ? FromWide(prop.m_pwszSnapshotDeviceObject)
                                                        : std::string());
      VssFreeSnapshotProperties(&prop);
      if (devices.back().empty()) return Error::New("the snapshot has no device");
    }
    return devices;
  }

  // Tells the writers that the backup is done, once it is.
  Error Complete(const Context& ctx) {
    IVssAsync* async = nullptr;
    if (HRESULT hr = backup_->BackupComplete(&async); FAILED(hr))
      return HResult("finishing the snapshot", hr);
    if (Error e = Await(ctx, async, "finishing the snapshot")) return e;
    completed_ = true;
    return {};
  }

 private:
  bool com_ = false;
  IVssBackupComponents* backup_ = nullptr;
  VSS_ID set_{};
  bool started_ = false;    // StartSnapshotSet succeeded
  bool completed_ = false;  // BackupComplete finished
};

// The clusters of the NTFS volume behind h that its bitmap marks used, as
// extents of the volume, and the bytes its clusters cover. What lies past the
// last cluster (the boot sector's copy) is left to the raw disk.
struct Clusters {
  std::vector<mrby::Extent> Used;
  int64_t Bytes = 0;
};
Result<Clusters> UsedExtents(HANDLE h) {
  NTFS_VOLUME_DATA_BUFFER nv{};
  DWORD got = 0;
  if (!DeviceIoControl(h, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &nv, sizeof nv, &got, nullptr)) {
    Error err = winsys::LastError();
    return Wrapf(err, "reading the NTFS volume's data: {}", err);
  }
  const int64_t cluster = nv.BytesPerCluster;
  const int64_t clusters = nv.TotalClusters.QuadPart;
  if (cluster <= 0 || clusters < 0) return Error::New("the NTFS volume reports no clusters");
  std::vector<mrby::Extent> used;
  // A window of the bitmap at a time, so memory stays fixed.
  std::vector<uint8_t> reply(1 << 20);
  int64_t lcn = 0;
  while (lcn < clusters) {
    STARTING_LCN_INPUT_BUFFER in{};
    in.StartingLcn.QuadPart = lcn;
    got = 0;
    const BOOL ok = DeviceIoControl(h, FSCTL_GET_VOLUME_BITMAP, &in, sizeof in, reply.data(),
                                    static_cast<DWORD>(reply.size()), &got, nullptr);
    const DWORD code = ok ? 0 : GetLastError();
    if (!ok && code != ERROR_MORE_DATA)
      return Wrapf(winsys::SystemError(code), "reading the volume bitmap: {}",
                   winsys::SystemError(code));
    if (got < offsetof(VOLUME_BITMAP_BUFFER, Buffer))
      return Error::New("reading the volume bitmap: a short reply");
    const auto* b = reinterpret_cast<const VOLUME_BITMAP_BUFFER*>(reply.data());
    const int64_t start = b->StartingLcn.QuadPart;
    const size_t bytes = got - offsetof(VOLUME_BITMAP_BUFFER, Buffer);
    const int64_t in_reply =
        std::min<int64_t>(b->BitmapSize.QuadPart, static_cast<int64_t>(bytes) * 8);
    if (start > lcn || in_reply <= 0) return Error::New("reading the volume bitmap: no progress");
    for (const mrby::Extent& e : mrby::BitmapExtents(
             std::span(reply).subspan(offsetof(VOLUME_BITMAP_BUFFER, Buffer), bytes), start,
             std::min(in_reply, clusters - start), cluster))
      mrby::AddExtent(used, e);
    lcn = start + in_reply;
    if (ok) break;
  }
  return Clusters{std::move(used), clusters * cluster};
}

// The disk holding the image file must not be the one being captured.
Result<int> DiskOf(std::string_view path) {
  auto root = windisk::VolumePathRoot(path);
  if (!root) return root.error();
  auto vol = windisk::VolumeGUIDPath(*root);
  if (!vol) return vol.error();
  auto ext = windisk::VolumeDiskExtents(*vol);
  if (!ext) return ext.error();
  if (ext->empty()) return Errorf("{} lies on no disk", path);
  return ext->front().Disk;
}

int64_t PhysicalSector(HANDLE disk, int64_t logical) {
  STORAGE_PROPERTY_QUERY q{};
  q.PropertyId = StorageAccessAlignmentProperty;
  q.QueryType = PropertyStandardQuery;
  STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR d{};
  DWORD got = 0;
  if (DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, &d, sizeof d, &got,
                      nullptr) &&
      got >= sizeof d && d.BytesPerPhysicalSector > 0)
    return d.BytesPerPhysicalSector;
  return logical;
}

std::string ComputerName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &n)) return "";
  return FromWide({name, n});
}

}  // namespace

Result<mrby::CaptureResult> CaptureSystemDisk(const Context& ctx, std::string_view path,
                                              mrby::LineWriter& report) {
  report.Phase("Finding the system disk");
  windisk::System& sys = windisk::DefaultSystem();
  auto windows = sys.WindowsDirectory();
  if (!windows) return Wrapf(windows.error(), "finding Windows: {}", windows.error());
  auto system_disk = DiskOf(*windows);
  if (!system_disk)
    return Wrapf(system_disk.error(), "finding the system disk: {}", system_disk.error());
  const int number = *system_disk;
  if (auto target = DiskOf(path); target && *target == number)
    return Errorf("{} is on the disk being captured", path);
  auto probed = windisk::Probe(number);
  if (!probed) return probed.error();
  if (probed->Spans) return Error::New("a volume of the system disk spans other disks");
  const int64_t size = probed->Disk.Size;
  const int64_t sector = probed->Disk.SectorSize > 0 ? probed->Disk.SectorSize : 512;

  // Every volume of the disk; those that Windows shows are snapshotted.
  std::vector<VolumeFacts> volumes;
  std::vector<SnapshotTarget> snapshotted;
  std::vector<VolumeFacts> snapshotted_facts;  // in the same order
  for (const windisk::Volume& v : windisk::VolumesTouching(number).Volumes) {
    auto ext = windisk::VolumeDiskExtents(v.GUIDPath);
    if (!ext) return ext.error();
    for (const windisk::Extent& e : *ext) {
      if (e.Disk != number) continue;
      VolumeFacts f{e.Offset, e.Length, v.FileSystem, v.Label, v.Paths};
      volumes.push_back(f);
      if (Snapshotted(v, ext->size())) {
        snapshotted.push_back(
            {v.GUIDPath.ends_with('\\') ? v.GUIDPath : v.GUIDPath + '\\', VolumeName(v)});
        snapshotted_facts.push_back(f);
      }
    }
  }
  if (snapshotted.empty()) return Error::New("the system disk has no NTFS volume to snapshot");

  report.Phase("Making a snapshot of the Windows volumes");
  Snapshot snapshot;
  auto devices = snapshot.Take(ctx, snapshotted);
  if (!devices) return devices.error();

  const std::string raw_path = fmt::format("\\\\.\\PhysicalDrive{}", number);
  auto raw = OpenDevice(raw_path);
  if (!raw) return Wrapf(raw.error(), "opening the system disk: {}", raw.error());

  report.Phase("Reading which clusters are in use");
  std::vector<std::unique_ptr<DeviceReader>> copies;
  std::vector<mrby::PlannedArea> areas;
  for (size_t i = 0; i < devices->size(); i++) {
    // The copy's device (\\?\GLOBALROOT\Device\...) opens as a volume of its own.
    auto copy = OpenDevice((*devices)[i]);
    if (!copy) return copy.error();
    copies.push_back(std::move(*copy));
    auto used = UsedExtents(copies.back()->handle());
    if (!used) return used.error();
    areas.push_back({snapshotted_facts[i].Offset,
                     std::min(used->Bytes, snapshotted_facts[i].Length), static_cast<int>(i) + 1, 0,
                     std::move(used->Used)});
  }
  auto plan = mrby::MakePlan(size, 0, std::move(areas));
  if (!plan) return plan.error();

  std::vector<io::ReaderAt*> sources{raw->get()};
  for (auto& c : copies) sources.push_back(c.get());
  const int64_t physical = PhysicalSector((*raw)->handle(), sector);
  auto meta =
      DescribeDisk(**raw, {size, sector, physical, probed->Disk.Model}, volumes, ComputerName());
  if (!meta) return meta.error();

  report.Phase("Copying the disk");
  auto res = WriteImageFile(ctx, path, *plan, sources, *meta, report);
  if (!res) return res;
  // The image is whole and saved, read from the set as DoSnapshotSet made
  // it: a writer that fails to hear of the end changes nothing in it, and a
  // copy backup leaves no history for the writers to keep.
  (void)snapshot.Complete(ctx);
  return res;
}

}  // namespace bm::marrowby
