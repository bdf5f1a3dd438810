#pragma once
// Sizes for people: the one way the program prints a byte count.

#include <cstdint>
#include <string>

namespace bm::usbstick {

// "%.1f GB" from 1 GiB up, "%d MB" from 1 MiB up and for 0, else "%d KB";
// the units are powers of two.
std::string Human(int64_t bytes);

}  // namespace bm::usbstick
