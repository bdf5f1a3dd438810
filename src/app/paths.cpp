#include "app/paths.h"

#include "base/winpath.h"
#include "winsys/env.h"

namespace bm::app {

std::string dataDirFrom(std::string_view program_data) {
  return winpath::Join(program_data.empty() ? "C:\\ProgramData" : program_data, "Brindlemoor");
}

std::string dataDir() { return dataDirFrom(winsys::Getenv("ProgramData")); }

std::string statePath() { return winpath::Join(dataDir(), "state.json"); }

}  // namespace bm::app
