/*
 * Describes the work handed to the agent and the reports that go back, as structs whose Fields
 * templates pair JSON keys with members for both reading and writing. An Assignment or a
 * Diagnostic arrives in a PollResponse, and AssignmentResult and DiagnosticResult hold the outcome
 * of such work. The device reports carry lists, which come in two kinds: a plain vector is written
 * as [] or left out when empty, while an optional one can also be null.
 */
#pragma once
// The records of the agent's tasks: assignments to install, diagnostic
// questions, and the reports about devices without drivers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace bm::uploadapi {

struct DriverDownload {
  std::string ID;
  std::string Name;
  std::string INF;
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("name", Name);
    v("inf", INF);
    v("url", URL);
    v("sha256", SHA256);
    v("size", Size);
  }
};

struct Port {
  std::string Name;
  std::string Host;
  int64_t PortNumber = 0;
  std::string Protocol;
  std::string Queue;
  bool LPRByteCounting = false;
  bool SNMPEnabled = false;
  std::string SNMPCommunity;
  int64_t SNMPIndex = 0;

  template <class V>
  void Fields(V& v) {
    v("name", Name);
    v("host", Host);
    // Port number 0 counts as unset and leaves the key out.
    v("portNumber", PortNumber, json::IfEmpty);
    v("protocol", Protocol);
    v("queue", Queue, json::IfEmpty);
    v("lprByteCounting", LPRByteCounting, json::IfEmpty);
    v("snmpEnabled", SNMPEnabled, json::IfEmpty);
    v("snmpCommunity", SNMPCommunity, json::IfEmpty);
    v("snmpIndex", SNMPIndex, json::IfEmpty);
  }
};

struct Printer {
  std::string Name;
  std::string DriverName;
  std::string DriverPackage;
  // Qualified because the member bears the same name as its type; Assignment does the same for its
  // Printer.
  uploadapi::Port Port;
  std::string Location;
  std::string Comment;
  std::string Settings;

  template <class V>
  void Fields(V& v) {
    v("name", Name);
    v("driverName", DriverName);
    v("driverPackage", DriverPackage, json::IfEmpty);
    v("port", Port);
    v("location", Location, json::IfEmpty);
    v("comment", Comment, json::IfEmpty);
    v("settings", Settings, json::IfEmpty);
  }
};

struct Assignment {
  std::string ID;
  std::string Kind;
  // Nothing in this record ties Driver and Printer to Kind, so test the optional before using it.
  // An assignment read without a "driver" key leaves Driver empty.
  std::optional<DriverDownload> Driver;
  std::optional<uploadapi::Printer> Printer;
  std::string SettingsURL;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("kind", Kind);
    v("driver", Driver, json::IfEmpty);
    v("printer", Printer, json::IfEmpty);
    v("settingsUrl", SettingsURL, json::IfEmpty);
  }
};

struct AssignmentResult {
  bool OK = false;
  std::string Message;

  template <class V>
  void Fields(V& v) {
    // Written even when false, so a default result encodes as {"ok":false}.
    v("ok", OK);
    v("message", Message, json::IfEmpty);
  }
};

struct Diagnostic {
  std::string ID;
  std::string Kind;
  std::string Path;
  std::string Pattern;
  int64_t Tail = 0;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("kind", Kind);
    v("path", Path, json::IfEmpty);
    v("pattern", Pattern, json::IfEmpty);
    // A Tail of 0 is left out, so the reader can't tell it from a tail that was not given.
    v("tail", Tail, json::IfEmpty);
  }
};

struct DiagnosticResult {
  bool OK = false;
  std::string Output;
  bool Truncated = false;

  template <class V>
  void Fields(V& v) {
    v("ok", OK);
    // Written even when empty: {true, "", true} gives {"ok":true,"output":"","truncated":true}.
    v("output", Output);
    v("truncated", Truncated, json::IfEmpty);
  }
};

struct MissingDevice {
  std::string InstanceID;
  std::string Name;
  std::string Class;
  std::optional<std::vector<std::string>> HardwareIDs;  // absent: written null

  template <class V>
  void Fields(V& v) {
    v("instanceId", InstanceID);
    v("name", Name);
    v("class", Class, json::IfEmpty);
    // Keeps three cases apart: nullopt writes null, an engaged empty list writes [], and a list
    // holding h writes ["h"]. With json::IfEmpty the null would be lost.
    v("hardwareIds", HardwareIDs);
  }
};

// Written with "devices": [] when there are none, never null.
struct MissingReport {
  std::vector<MissingDevice> Devices;

  template <class V>
  void Fields(V& v) {
    // Has no json::IfEmpty, since that would drop the key and turn an empty report into {}.
    v("devices", Devices);
  }
};

struct DriverSuggestion {
  std::string InstanceID;
  std::string DeviceName;
  std::string PackageID;
  std::string PackageName;
  std::string Version;
  std::string Provider;
  bool Pending = false;

  template <class V>
  void Fields(V& v) {
    v("instanceId", InstanceID);
    v("deviceName", DeviceName);
    v("packageId", PackageID);
    v("packageName", PackageName);
    v("version", Version, json::IfEmpty);
    v("provider", Provider, json::IfEmpty);
    v("pending", Pending, json::IfEmpty);
  }
};

struct MissingResponse {
  // Check that a value is present before reading the list; a present list can still be empty.
  std::optional<std::vector<DriverSuggestion>> Suggestions;

  template <class V>
  void Fields(V& v) {
    v("suggestions", Suggestions);
  }
};

struct ScanDevice {
  std::string InstanceID;
  std::string Name;
  std::string Class;
  std::optional<std::vector<std::string>> HardwareIDs;  // absent: written null
  std::vector<std::string> CompatibleIDs;
  std::string INF;
  std::string Provider;
  std::string Version;
  std::string Date;
  int64_t Problem = 0;

  template <class V>
  void Fields(V& v) {
    v("instanceId", InstanceID);
    v("name", Name);
    v("class", Class, json::IfEmpty);
    v("hardwareIds", HardwareIDs);
    // Unlike hardwareIds just above, an empty list drops the key, so "none" and "not given" look
    // the same.
    v("compatibleIds", CompatibleIDs, json::IfEmpty);
    v("inf", INF, json::IfEmpty);
    v("provider", Provider, json::IfEmpty);
    v("version", Version, json::IfEmpty);
    v("date", Date, json::IfEmpty);
    // Left out at 0; a value of 28 is written as "problem":28.
    v("problem", Problem, json::IfEmpty);
  }
};

// Written with "devices": [] when there are none, never null.
struct ScanReport {
  std::vector<ScanDevice> Devices;

  template <class V>
  void Fields(V& v) {
    v("devices", Devices);
  }
};

struct ScanResponse {
  int64_t Missing = 0;
  int64_t Updates = 0;

  template <class V>
  void Fields(V& v) {
    // Both counts are written even at 0.
    v("missing", Missing);
    v("updates", Updates);
  }
};

}  // namespace bm::uploadapi
