/*
 * Tells whether a stick job is unfinished by comparing its state text, letter case included.
 */
#include "uploadapi/device.h"

namespace bm::uploadapi {

bool USBWrite::Running() const {
  return State == "downloading" || State == "writing" || State == "verifying" ||
         State == "backup" || State == "checking";
}

}  // namespace bm::uploadapi
