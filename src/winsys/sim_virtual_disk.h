#pragma once
// The simulated PC's virtual disk service (Linux build only): a VHDX attached
// becomes a new disk of the simulated PC, and its volumes appear as Windows
// shows those of an attached disk. See sim.md.

#include <string_view>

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

}  // namespace bm::winsys::sim
