#pragma once
// The device API's paths, appended to the website's base URL. The client and
// the tests' fake website both take them from here.

#include <string>
#include <string_view>

namespace bm::cloud {

inline constexpr std::string_view kRegisterPath = "/api/v1/devices";
// The device's own calls, authorised with its token, all lie below this.
inline constexpr std::string_view kSelfPath = "/api/v1/devices/self/";
inline constexpr std::string_view kPollPath = "/api/v1/devices/self/poll";
inline constexpr std::string_view kEnrollPath = "/api/v1/devices/self/enroll";
// Followed by an ID (AssignmentPath, DiagnosticPath).
inline constexpr std::string_view kAssignmentsPath = "/api/v1/devices/self/assignments/";
inline constexpr std::string_view kDiagnosticsPath = "/api/v1/devices/self/diagnostics/";
inline constexpr std::string_view kMissingPath = "/api/v1/devices/self/missing";
inline constexpr std::string_view kScanPath = "/api/v1/devices/self/scan";
inline constexpr std::string_view kFactsPath = "/api/v1/devices/self/bm/facts";
inline constexpr std::string_view kStickPath = "/api/v1/devices/self/bm/stick";
inline constexpr std::string_view kWrittenPath = "/api/v1/devices/self/bm/written";
// The imaging tool's releases: the latest manifest, and each version's file
// (ReleaseFilePath).
inline constexpr std::string_view kLatestReleasePath = "/api/v1/releases/amd64/latest";
inline constexpr std::string_view kReleasesPath = "/api/v1/releases/amd64/";
inline constexpr std::string_view kReleaseFileName = "Marrowby.exe";

// The text as one path segment: every byte outside the unreserved characters
// (letters, digits, "-", ".", "_", "~") percent-encoded, so that a value the
// website gave can neither leave its place in the path nor start a query.
std::string EscapeSegment(std::string_view text);

std::string AssignmentPath(std::string_view id);
std::string DiagnosticPath(std::string_view id);
std::string ReleaseFilePath(std::string_view version);

}  // namespace bm::cloud
