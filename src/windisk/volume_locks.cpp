#include "windisk/volume_locks.h"

#include <string>

namespace bm::windisk {

Result<std::string> TakeVolume(const Context& ctx, std::string_view name, OpenVolume& volume,
                               Clock& clock) {
  Error locked = volume.Lock();
  for (int attempt = 1; locked && attempt < kLockAttempts; attempt++) {
    if (Error e = clock.Sleep(ctx, kLockPause)) return e;
    locked = volume.Lock();
  }
  if (Error e = volume.Dismount()) return Wrapf(e, "dismount {}: {}", name, e);
  if (!locked) return std::string();
  return fmt::format("{} could not be locked, so it was dismounted while in use: {}", name,
                     locked.text());
}

}  // namespace bm::windisk
