#pragma once
// Little-endian integer fields of on-disk and in-memory formats (disk images,
// partition tables, VHDX, SMBIOS tables, storage replies): the one way the
// program reads and writes them.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

namespace bm::le {

// The integer of type T stored at byte at of b; b must hold all its bytes.
template <class T>
requires std::is_integral_v<T>
constexpr T Load(std::span<const uint8_t> b, size_t at) {
  assert(at <= b.size() && sizeof(T) <= b.size() - at);
  std::make_unsigned_t<T> v = 0;
  for (size_t i = sizeof(T); i-- > 0;) v = static_cast<decltype(v)>((v << 8) | b[at + i]);
  return static_cast<T>(v);
}

// Stores v at byte at of b; b must have room for all its bytes.
template <class T>
requires std::is_integral_v<T>
constexpr void Store(std::span<uint8_t> b, size_t at, T v) {
  assert(at <= b.size() && sizeof(T) <= b.size() - at);
  const auto u = static_cast<std::make_unsigned_t<T>>(v);
  for (size_t i = 0; i < sizeof(T); i++) b[at + i] = static_cast<uint8_t>(u >> (8 * i));
}

// The same over the bytes of a text buffer.
template <class T>
requires std::is_integral_v<T> T Load(std::string_view b, size_t at) {
  return Load<T>(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()), at);
}
template <class T>
requires std::is_integral_v<T>
void Store(std::string& b, size_t at, T v) {
  Store<T>(std::span(reinterpret_cast<uint8_t*>(b.data()), b.size()), at, v);
}

}  // namespace bm::le
