#pragma once
// Restarting into the stick: a firmware boot option for the stick's FAT32
// partition, set as the next boot, then a restart in 5 seconds.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bm::app {

// The agent's restart hook.
Error restartToStick();
// Makes the next start go to the stick.
Error bootNextStick();
// Writes one firmware variable of the global namespace.
Error setEFIVar(const std::string& name, std::span<const uint8_t> bytes);
// An EFI_LOAD_OPTION with a hard-drive node of an MBR partition and a file path.
std::vector<uint8_t> loadOption(std::string_view description, uint32_t partition,
                                uint64_t start_block, uint64_t block_count, uint32_t signature,
                                std::string_view path);
// UTF-16LE units of text and one zero unit.
std::vector<uint8_t> utf16z(std::string_view text);

}  // namespace bm::app
