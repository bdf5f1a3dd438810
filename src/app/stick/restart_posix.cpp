// The simulated PC keeps the firmware variables in efi/, one file each, named
// and laid out as Linux's efivarfs shows them: <Name>-<vendor GUID>, holding
// the attributes as 4 bytes little-endian and then the value. A PC whose
// machine.json does not say UEFI answers as a legacy BIOS PC does.

#include <filesystem>
#include <string>
#include <system_error>

#include "app/stick/restart.h"
#include "base/endian.h"
#include "base/text.h"
#include "winsys/pending_file.h"
#include "winsys/sim/sim.h"
#include "winsys/syserror.h"

namespace bm::app {

namespace sim = winsys::sim;

Error setEFIVar(const std::string& name, std::span<const uint8_t> bytes) {
  auto machine = sim::Read<sim::Machine>("machine.json");
  if (!machine) return Wrapf(machine.error(), "setting {}: {}", name, machine.error());
  if (!machine->UEFI) return ErrLegacyBIOS;

  std::filesystem::path dir = sim::Root() / "efi";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    Error e = winsys::SystemError(static_cast<uint32_t>(ec.value()));
    return Wrapf(e, "setting {}: {}", name, e);
  }
  std::string_view guid = kEFIGlobalVariables.substr(1, kEFIGlobalVariables.size() - 2);
  std::string file = (dir / (name + "-" + ToLower(guid))).string();
  std::string content(4 + bytes.size(), '\0');
  le::Store<uint32_t>(content, 0, kEFIVarAttributes);
  std::copy(bytes.begin(), bytes.end(), content.begin() + 4);
  // Written beside and renamed over an earlier value, as the firmware
  // replaces a variable whole.
  if (Error e = winsys::ReplaceFile(file, content)) return Wrapf(e, "setting {}: {}", name, e);
  return {};
}

}  // namespace bm::app
