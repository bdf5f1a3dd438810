#pragma once
// What the data-folder tests need from the file system of each build.

#include <filesystem>
#include <string>

namespace bm::testing {

// Makes a link at link to the folder (or file) target: a junction (a
// symbolic link to a file) on Windows, a symbolic link elsewhere. Returns why
// it cannot, or an empty text.
std::string LinkFolder(const std::filesystem::path& link, const std::filesystem::path& target);
std::string LinkFile(const std::filesystem::path& link, const std::filesystem::path& target);
// Whether path itself is a link.
bool IsLink(const std::filesystem::path& path);
// Where the link at path points.
std::filesystem::path LinkTarget(const std::filesystem::path& path);
// Who may reach path itself: its permission bits in octal ("700"), or its
// owner and access list in SDDL on Windows.
std::string AccessOf(const std::filesystem::path& path);
// Whether the Windows under test is Wine.
bool OnWine();

}  // namespace bm::testing
