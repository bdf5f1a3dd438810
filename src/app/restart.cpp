// Placeholder until the restart lands.
#include "app/restart.h"

namespace bm::app {

Error restartToStick() { return Error::New("restarting into the stick is not built yet"); }

}  // namespace bm::app
