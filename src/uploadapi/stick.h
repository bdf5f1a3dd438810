#pragma once
// The records of the installation stick: the facts about this PC, the
// website's plan for a stick, the job's outcome and the target record that
// the stick carries.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace bm::uploadapi {

struct BMDisk {
  std::string Model;
  std::string Serial;
  int64_t Size = 0;
  std::string Bus;
  int64_t Used = 0;  // bytes in use

  template <class V>
  void Fields(V& v) {
    v("model", Model);
    v("serial", Serial);
    v("size", Size);
    v("bus", Bus);
    v("used", Used, json::IfEmpty);
  }
};

// The machine's identity from the firmware.
struct BMMachine {
  std::string UUID;
  std::string Serial;

  template <class V>
  void Fields(V& v) {
    v("uuid", UUID, json::IfEmpty);
    v("serial", Serial, json::IfEmpty);
  }
};

struct BMWifi {
  std::string SSID;
  bool HasProfile = false;  // its profile could be exported

  template <class V>
  void Fields(V& v) {
    v("ssid", SSID);
    v("hasProfile", HasProfile, json::IfEmpty);
  }
};

struct BMEdition {
  int64_t Index = 0;
  std::string EditionID;
  std::string Name;

  template <class V>
  void Fields(V& v) {
    v("index", Index);
    v("editionId", EditionID);
    v("name", Name);
  }
};

struct BMISO {
  std::string Name;
  int64_t Size = 0;
  std::string SHA256;
  std::string Language;
  std::string Arch;
  std::string Build;
  std::vector<BMEdition> Editions;
  std::string Error;  // why the check failed

  template <class V>
  void Fields(V& v) {
    v("name", Name);
    v("size", Size);
    v("sha256", SHA256);
    v("language", Language, json::IfEmpty);
    v("arch", Arch, json::IfEmpty);
    v("build", Build, json::IfEmpty);
    v("editions", Editions, json::IfEmpty);
    v("error", Error, json::IfEmpty);
  }
};

struct BMFacts {
  std::string ProductName;
  std::string EditionID;
  std::string DisplayVersion;
  int64_t Build = 0;
  std::string Language;
  std::string Arch;
  bool FirmwareKey = false;
  std::string Maker;
  std::string Model;
  std::string ComputerName;
  std::string TimeZone;
  std::string Locale;
  std::string InputLocale;
  int64_t GeoID = 0;
  BMDisk Disk;
  BMMachine Machine;
  std::optional<BMWifi> Wifi;
  std::vector<std::string> Drivers;
  std::vector<BMISO> ISOs;
  std::string Checking;  // the ISO being checked now
  std::vector<std::string> Warnings;

  template <class V>
  void Fields(V& v) {
    v("productName", ProductName);
    v("editionId", EditionID);
    v("displayVersion", DisplayVersion);
    v("build", Build);
    v("language", Language);
    v("arch", Arch);
    v("firmwareKey", FirmwareKey);
    v("maker", Maker);
    v("model", Model);
    v("computerName", ComputerName);
    v("timeZone", TimeZone);
    v("locale", Locale);
    v("inputLocale", InputLocale);
    v("geoId", GeoID, json::IfEmpty);
    v("disk", Disk);
    v("machine", Machine);
    v("wifi", Wifi, json::IfEmpty);
    v("drivers", Drivers, json::IfEmpty);
    v("isos", ISOs, json::IfEmpty);
    v("checking", Checking, json::IfEmpty);
    v("warnings", Warnings, json::IfEmpty);
  }
};

struct BMStickPlan {
  BMISO ISO;
  std::map<std::string, std::string> Files;  // name on the stick to content
  BMDisk Target;
  std::string StickID;
  bool Wifi = false;  // put the Wi-Fi profile on the stick

  template <class V>
  void Fields(V& v) {
    v("iso", ISO);
    v("files", Files);
    v("target", Target);
    v("stickId", StickID, json::IfEmpty);
    v("wifi", Wifi, json::IfEmpty);
  }
};

struct BMWritten {
  bool OK = false;
  std::string Error;
  int64_t Drivers = 0;
  std::string StickID;
  int64_t Size = 0;
  int64_t Seconds = 0;
  int64_t Backup = 0;  // bytes of the backup image

  template <class V>
  void Fields(V& v) {
    v("ok", OK);
    v("error", Error, json::IfEmpty);
    v("drivers", Drivers);
    v("stickId", StickID, json::IfEmpty);
    v("size", Size, json::IfEmpty);
    v("seconds", Seconds, json::IfEmpty);
    v("backup", Backup, json::IfEmpty);
  }
};

// The disk to install to, as the stick carries it for its own commands.
struct BMTarget : BMDisk {
  BMMachine Machine;
  std::vector<std::string> Replaced;  // serial numbers of replaced disks

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<BMDisk&>(*this));
    v("machine", Machine);
    v("replaced", Replaced, json::IfEmpty);
  }
};

}  // namespace bm::uploadapi
