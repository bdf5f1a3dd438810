#pragma once
// Restarting into the stick: a firmware boot option for the stick's FAT32
// partition, set as the next boot, then a restart in 5 seconds.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace bm::app {

// The boot option's number, the same on every PC, and the variables it lives in.
inline constexpr uint16_t kStickBootNumber = 0x0C1E;
inline constexpr std::string_view kStickBootDescription = "Brindlemoor USB stick";
// The removable-media boot loader of a 64-bit PC.
inline constexpr std::string_view kStickBootLoader = "\\EFI\\BOOT\\BOOTX64.EFI";
// The firmware's global variable namespace and the attributes of our
// variables: non-volatile, boot-service and runtime access.
inline constexpr std::string_view kEFIGlobalVariables = "{8BE4DF61-93CA-11D2-AA0D-00E098032B8C}";
inline constexpr uint32_t kEFIVarAttributes = 7;

// The PC started Windows in legacy BIOS mode: it has no firmware variables.
extern const Error ErrLegacyBIOS;

// The agent's restart hook: Windows restarts 5 seconds after success, and
// also when the stick could not be made the next boot (the log says why).
Error restartToStick();
// Makes the next start go to the stick.
Error bootNextStick(const Context& ctx);
// Writes one firmware variable of the global namespace; bytes is never empty.
Error setEFIVar(const std::string& name, std::span<const uint8_t> bytes);
// An EFI_LOAD_OPTION with a hard-drive node of an MBR partition and a file path.
std::vector<uint8_t> loadOption(std::string_view description, uint32_t partition,
                                uint64_t start_block, uint64_t block_count, uint32_t signature,
                                std::string_view path);
// UTF-16LE units of text and one zero unit.
std::vector<uint8_t> utf16z(std::string_view text);

}  // namespace bm::app
