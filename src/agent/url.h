#pragma once
// The PC's page address as the website gives it, moved onto the base URL the
// program actually talks to (the website may name itself differently).

#include <string>
#include <string_view>

namespace bm::agent {

// status's path, query and fragment behind base (without one trailing "/").
// status itself when either is empty, when status does not parse as a URL or
// when its path does not begin with "/".
std::string rebase(std::string_view base, std::string_view status);

}  // namespace bm::agent
