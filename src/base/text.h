#pragma once
// Small text helpers shared by every part of the program.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace bm {

// A tool's output trimmed of surrounding white space; above 600 bytes only its
// last 600 bytes, behind "…".
std::string Tail(std::string_view output);

// bytes / 2^20 / seconds: the "MB/s" of logs and reports (0 for no time).
double Speed(int64_t bytes, std::chrono::nanoseconds elapsed);

// The text in double quotes with Go's escapes (what %q prints).
std::string Quote(std::string_view text);

// Go's duration text: "0s", "1.5s", "1m0s", "2h3m4.5s", "250ms", "1µs".
std::string FormatDuration(std::chrono::nanoseconds d);

// ASCII case folding and trimming, as the records and commands need them.
std::string ToLower(std::string_view text);
bool EqualFold(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view text);
// The ASCII white space that TrimSpace trims: blank, tab, LF, CR, VT, FF.
bool IsSpace(char c);
// Whether text holds an ASCII control character (0x00 to 0x1F, or 0x7F).
bool HasControl(std::string_view text);

// Decodes one UTF-8 sequence at text[pos]; returns the code point and sets
// len (1 with U+FFFD for an invalid byte).
char32_t DecodeRune(std::string_view text, size_t pos, size_t& len);
void AppendUTF8(std::string& out, char32_t rune);

}  // namespace bm
