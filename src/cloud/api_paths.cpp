/*
 * Builds request paths by appending a percent-encoded value to a fixed prefix, so that whatever an
 * ID or version holds, it adds no further slash or query.
 */
#include "cloud/api_paths.h"

namespace bm::cloud {

std::string EscapeSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // A plain char may be signed, and a negative value would index before kHex. As unsigned, "/"
    // is 0x2F and gives the digits 2 and F.
    const auto b = static_cast<unsigned char>(ch);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

std::string AssignmentPath(std::string_view id) {
  return std::string(kAssignmentsPath) + EscapeSegment(id);
}

std::string DiagnosticPath(std::string_view id) {
  return std::string(kDiagnosticsPath) + EscapeSegment(id);
}

std::string ReleaseFilePath(std::string_view version) {
  return std::string(kReleasesPath) + EscapeSegment(version) + "/" + std::string(kReleaseFileName);
}

}  // namespace bm::cloud
