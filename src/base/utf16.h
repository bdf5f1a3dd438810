#pragma once
// UTF-8 <-> UTF-16. Invalid UTF-8 becomes U+FFFD; unpaired surrogates in
// UTF-16 become U+FFFD too. Pairs are joined and split both ways.

#include <string>
#include <string_view>

namespace bm {

std::u16string ToUTF16(std::string_view utf8);
std::string FromUTF16(std::u16string_view utf16);
// UTF-16LE bytes, as Windows and its text files hold them.
std::string ToUTF16LE(std::string_view utf8);
std::string FromUTF16LE(std::string_view bytes);  // an odd last byte is dropped

#ifdef _WIN32
std::wstring ToWide(std::string_view utf8);
std::string FromWide(std::wstring_view wide);
#endif

}  // namespace bm
