#pragma once
// A disk's volumes taken away from their file systems while the object
// lives: Windows refuses raw writes to the sectors of a mounted volume, and a
// file system must not keep caching a volume whose bytes are replaced under it.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace bm::windisk {

class VolumeLocks {
 public:
  virtual ~VolumeLocks() = default;
  // One line for each volume that stayed unlocked and was dismounted all
  // the same, naming it (see TakeVolume).
  std::vector<std::string> unlocked;
};

// Locks and dismounts every volume on disk number disk; a volume that
// something holds open is dismounted without its lock when the lock will not
// take (see TakeVolume). "dismount \\?\Volume{...}: ..." when one stays
// mounted, "open \\?\Volume{...}: ..." when one cannot be opened.
Result<std::unique_ptr<VolumeLocks>> LockVolumes(const Context& ctx, int disk,
                                                 Clock& clock = SystemClock());

// An open volume's two requests to its file system.
class OpenVolume {
 public:
  virtual ~OpenVolume() = default;
  virtual Error Lock() = 0;
  virtual Error Dismount() = 0;
};

// A lock fails while any file of the volume is open, and a program or the
// system often lets go of its last one a moment later.
inline constexpr int kLockAttempts = 5;
inline constexpr std::chrono::milliseconds kLockPause{500};

// Takes the volume named name from its file system: its lock, tried up to
// kLockAttempts times kLockPause apart on clock, then its dismount. A volume
// that will not lock is dismounted even so, the last resort, which leaves the
// files that are open on it to fail; the text returned then says so, naming
// the volume and the lock's last error, and is empty when the lock took.
// "dismount <name>: ..." when the dismount fails; the context's error when it
// ends during a pause.
Result<std::string> TakeVolume(const Context& ctx, std::string_view name, OpenVolume& volume,
                               Clock& clock);

}  // namespace bm::windisk
