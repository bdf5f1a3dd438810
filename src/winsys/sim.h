#pragma once
// The simulated PC of the Linux build (see sim.md): where it lives, how a
// Windows path maps into it, and its machine record. Posix code only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace bm::winsys::sim {

struct KernelVersion {
  int64_t Major = 0, Minor = 0, Build = 0;

  template <class V>
  void Fields(V& v) {
    v("major", Major);
    v("minor", Minor);
    v("build", Build);
  }
};

// The values of the CurrentVersion registry key that the program reads.
struct CurrentVersionKey {
  std::string ProductName;
  std::string EditionID;
  std::string DisplayVersion;
  int64_t UBR = 0;

  template <class V>
  void Fields(V& v) {
    v("ProductName", ProductName);
    v("EditionID", EditionID);
    v("DisplayVersion", DisplayVersion);
    v("UBR", UBR);
  }
};

struct Machine {
  std::string SMBIOS;  // standard base64 of the raw table
  KernelVersion Version;
  CurrentVersionKey CurrentVersion;
  bool Elevated = false;
  std::vector<std::string> Privileges;
  bool UEFI = false;
  std::string Program;  // the Windows path of the running program
  std::map<std::string, std::string> KnownFolders;
  std::map<std::string, std::string> Env;

  template <class V>
  void Fields(V& v) {
    v("smbios", SMBIOS);
    v("version", Version);
    v("currentVersion", CurrentVersion);
    v("elevated", Elevated);
    v("privileges", Privileges);
    v("uefi", UEFI);
    v("program", Program);
    v("knownFolders", KnownFolders);
    v("env", Env);
  }
};

// The folder named by BRINDLEMOOR_SIM; empty when there is none.
std::filesystem::path Root();

// Where the Windows path "X:\a\b" lives ($BRINDLEMOOR_SIM/drives/X/a/b);
// empty without a simulated PC or for a path without a drive letter.
std::filesystem::path HostPath(std::string_view windows_path);

// The system error of a missing file, as the simulated Windows calls fail.
Error Missing();

// A JSON file of the simulated PC ("machine.json"), read into T; a missing
// file is Missing(), one that does not decode its decoding error.
template <class T>
Result<T> Read(std::string_view name);

Result<std::string> ReadText(const std::filesystem::path& file);

template <class T>
Result<T> Read(std::string_view name) {
  if (Root().empty()) return Missing();
  auto text = ReadText(Root() / name);
  if (!text) return text.error();
  return json::Parse<T>(*text);
}

}  // namespace bm::winsys::sim
