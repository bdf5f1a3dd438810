#pragma once
// The simulated PC of the Linux build (see sim.md): where it lives, how a
// Windows path maps into it, and its records. The Windows build of the
// program never reads it; the fake tools and the tests' PC builder do.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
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
  std::string CurrentBuild;
  int64_t UBR = 0;

  template <class V>
  void Fields(V& v) {
    v("ProductName", ProductName);
    v("EditionID", EditionID);
    v("DisplayVersion", DisplayVersion);
    v("CurrentBuild", CurrentBuild);
    v("UBR", UBR);
  }
};

// The wireless service as netsh shows and exports it.
struct WLANInterface {
  std::string Name;   // "Wi-Fi"
  std::string State;  // "connected", "disconnected", ...
  std::string SSID;   // shown while connected
  std::string BSSID;

  template <class V>
  void Fields(V& v) {
    v("name", Name);
    v("state", State);
    v("ssid", SSID);
    v("bssid", BSSID);
  }
};

// A saved profile: the file name and text that "netsh wlan export profile"
// writes for it.
struct WLANProfile {
  std::string File;  // "Wi-Fi-HomeNet.xml"
  std::string XML;

  template <class V>
  void Fields(V& v) {
    v("file", File);
    v("xml", XML);
  }
};

struct WLANService {
  bool Running = false;
  std::vector<WLANInterface> Interfaces;
  std::vector<WLANProfile> Profiles;
  int64_t ExportSeconds = 0;  // how long an export takes

  template <class V>
  void Fields(V& v) {
    v("service", Running);
    v("interfaces", Interfaces);
    v("profiles", Profiles);
    v("exportSeconds", ExportSeconds, json::IfEmpty);
  }
};

// The website the Linux build talks to, and the key its imaging tool's
// releases are signed with (the Windows build has both built in).
struct Website {
  std::string Base;        // "https://127.0.0.1:PORT"
  std::string Pin;         // unpadded base64url SHA-256 of its certificate, or empty
  std::string ReleaseKey;  // standard base64 of an Ed25519 public key, or empty

  template <class V>
  void Fields(V& v) {
    v("base", Base);
    v("pin", Pin, json::IfEmpty);
    v("releaseKey", ReleaseKey, json::IfEmpty);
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
  // Published INF name in lower case ("oem12.inf") to the Windows path of the
  // INF inside the driver store.
  std::map<std::string, std::string> DriverStore;
  // What the system's management classes and the user's settings answer.
  std::string Manufacturer;
  std::string Model;
  std::string OSLanguage;  // culture name of the system's language ("de-DE")
  bool FirmwareKey = false;
  std::string TimeZone;
  std::string Culture;
  std::string InputMethodTip;
  int64_t GeoID = 0;
  WLANService WLAN;
  sim::Website Website;
  // An attached virtual disk's volumes get no drive letters (as after
  // "mountvol /N"): the program gives its own.
  bool NoAutoMount = false;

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
    v("driverStore", DriverStore);
    v("manufacturer", Manufacturer);
    v("model", Model);
    v("osLanguage", OSLanguage);
    v("firmwareKey", FirmwareKey);
    v("timeZone", TimeZone);
    v("culture", Culture);
    v("inputMethodTip", InputMethodTip);
    v("geoId", GeoID);
    v("wlan", WLAN);
    v("website", Website);
    v("noAutoMount", NoAutoMount, json::IfEmpty);
  }
};

// disks/<n>/pull.json: a stick pulled out in the middle of a job, when the
// file at a path below one of its volumes' roots grows past a size.
struct Pull {
  std::string File;  // "sources\\install.wim", in any letter case
  int64_t After = 0;

  template <class V>
  void Fields(V& v) {
    v("file", File);
    v("after", After);
  }
};

// disks/<n>/disk.json: what the disk's device answers.
struct Disk {
  std::string Vendor;
  std::string Product;
  std::string Serial;
  int64_t Bus = 0;
  bool Removable = false;
  int64_t Size = 0;
  int64_t Sector = 512;
  int64_t MBRSignature = 0;
  // The bytes the device really keeps, when fewer than Size: its raw
  // transfers wrap there, as a stick that lies about its size does. 0: all.
  int64_t Holds = 0;

  template <class V>
  void Fields(V& v) {
    v("vendor", Vendor);
    v("product", Product);
    v("serial", Serial);
    v("bus", Bus);
    v("removable", Removable);
    v("size", Size);
    v("sector", Sector);
    v("mbrSignature", MBRSignature);
    v("holds", Holds, json::IfEmpty);
  }
};

struct Extent {
  int64_t Disk = 0;
  int64_t Offset = 0;
  int64_t Length = 0;

  template <class V>
  void Fields(V& v) {
    v("disk", Disk);
    v("offset", Offset);
    v("length", Length);
  }
};

// One entry of volumes.json.
struct Volume {
  std::string GUID;
  std::string FS;
  std::string Label;
  std::vector<std::string> Paths;
  std::vector<Extent> Extents;
  int64_t DriveType = 3;
  int64_t Total = 0;
  int64_t Free = 0;
  // The Windows path of the disk image attached as this volume; empty for a
  // volume of a disk.
  std::string Image;

  template <class V>
  void Fields(V& v) {
    v("guid", GUID);
    v("fs", FS);
    v("label", Label);
    v("paths", Paths);
    v("extents", Extents);
    v("driveType", DriveType);
    v("total", Total);
    v("free", Free);
    v("image", Image, json::IfEmpty);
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

// A Windows path with each "/" made "\\".
std::string Backslashed(std::string_view path);

// The volume of list that holds a Windows path ("\\" or "/" between its
// names): the one with the longest mount point that begins it, letters
// compared without regard to case, as GetVolumePathName finds it. With that
// mount point in backslashes, ending in one; no volume when none holds it.
struct PathVolume {
  const Volume* volume = nullptr;
  std::string mount;
};
PathVolume VolumeOf(const std::vector<Volume>& list, std::string_view path);

// The volume's first drive letter ("E"), or empty.
std::string DriveLetter(const Volume& v);
// The first letter from D that neither a volume nor a drive folder uses.
std::optional<char> FreeLetter(const std::vector<Volume>& list);
// Replaces volumes.json whole (written beside it and renamed over it).
Error WriteVolumes(const std::vector<Volume>& list);

template <class T>
Result<T> Read(std::string_view name) {
  if (Root().empty()) return Missing();
  auto text = ReadText(Root() / name);
  if (!text) return text.error();
  return json::Parse<T>(*text);
}

}  // namespace bm::winsys::sim
