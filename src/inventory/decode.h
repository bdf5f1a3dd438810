#pragma once
// INF files come in UTF-16LE (with or without a byte-order mark), UTF-8 (with
// or without one) or the ANSI code page; this turns any of them into UTF-8.

#include <string>
#include <string_view>

namespace bm::inventory {

// True when bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool isUTF8(std::string_view bytes);

// The file's text as UTF-8. Bytes that are neither UTF-16 nor UTF-8 are read
// as Windows-1252.
std::string decodeText(std::string_view bytes);

}  // namespace bm::inventory
