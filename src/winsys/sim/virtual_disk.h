#pragma once
// The simulated PC's virtual disk service (Linux build only): a VHDX attached
// becomes a new disk of the simulated PC, and its volumes appear as Windows
// shows those of an attached disk. See sim.md.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace bm::winsys::sim {

// Attaches the VHDX at path (a Windows path of the simulated PC) as the first
// free disk number n: its bytes become disks/<n>/data, each partition a
// volume of volumes.json on disk n, and the volumes Windows would letter
// get drive letters with their files at drives/<X>. Gives n.
Result<int> AttachVirtualDisk(std::string_view path);

// Detaches disk n as closing the last handle does: its drives go away, its
// volumes leave volumes.json and disks/<n> is removed.
Error DetachVirtualDisk(int disk);

// SetVolumeMountPointW: the volume (its GUID path, "\\?\Volume{...}\") also
// appears at root ("X:\").
Error MountVolume(std::string_view root, std::string_view volume);

// How the service shows a volume's files, shared with the tests' disk
// builder.

// Mounts the NTFS that lies at [offset, offset + length) of the host file
// data at folder with ntfs-3g, through a loop device that is freed again at
// its unmount. Needs root, /dev/fuse and loop devices; the error holds
// mount's words.
Error MountNTFS(const std::filesystem::path& data, int64_t offset, int64_t length,
                const std::filesystem::path& folder);
// Unmounts folder, trying again for a few seconds while it is busy.
Error Unmount(const std::filesystem::path& folder);
// Whether a file system is mounted at folder.
bool Mounted(const std::filesystem::path& folder);
// The free bytes of the FAT file system at offset of the host file data, as
// mtools' minfo counts them; the error holds its words.
Result<int64_t> FATFree(const std::filesystem::path& data, int64_t offset);
// Runs mtools' program (mcopy, minfo, ...) on the FAT at offset of data:
// "-i data@@offset" comes first, then args. Gives its output.
Result<std::string> MTools(std::string_view program, const std::filesystem::path& data,
                           int64_t offset, const std::vector<std::string>& args);

}  // namespace bm::winsys::sim
