#pragma once
// Windows path texts, handled the same in both builds (the Linux build maps
// them onto the simulated PC). Both "\" and "/" separate; results use "\".

#include <string>
#include <string_view>

namespace bm::winpath {

// The volume part: "C:" or "\\server\share", or empty.
std::string_view VolumeName(std::string_view path);
// The shortest equivalent path: one separator between elements, "." and
// resolvable ".." removed, the root kept; "." for an empty path.
std::string Clean(std::string_view path);
// The elements joined with "\" and cleaned; empty elements are skipped.
std::string Join(std::string_view a, std::string_view b);
// The last element: what follows the last separator, or the whole path.
std::string_view Base(std::string_view path);

}  // namespace bm::winpath
