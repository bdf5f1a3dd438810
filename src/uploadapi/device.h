#pragma once
// The records of registration and polling: what the PC tells the website
// about itself and its agent, and what the website answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "release/manifest.h"
#include "uploadapi/tasks.h"

namespace bm::uploadapi {

struct DeviceInfo {
  std::string Computer;
  std::string OS;
  std::string Disk;
  std::string ClientVersion;
  std::string Arch;
  std::string PendingName;
  std::string Hardware;
  std::string Setup;
  std::string Joined;
  std::string MachineUUID;
  std::string Serial;

  template <class V>
  void Fields(V& v) {
    v("computer", Computer);
    v("os", OS);
    v("disk", Disk);
    v("clientVersion", ClientVersion);
    // From here on an empty string leaves its key out. The four keys above are written regardless,
    // so a default DeviceInfo still gives computer, os, disk and clientVersion as "".
    v("arch", Arch, json::IfEmpty);
    v("pendingName", PendingName, json::IfEmpty);
    v("hardware", Hardware, json::IfEmpty);
    v("setup", Setup, json::IfEmpty);
    v("joined", Joined, json::IfEmpty);
    v("machineUuid", MachineUUID, json::IfEmpty);
    v("serial", Serial, json::IfEmpty);
  }
};

struct RegisterRequest : DeviceInfo {
  std::string App;
  std::string EnrollToken;
  std::string RestoredFrom;  // the former registration's device token

  template <class V>
  void Fields(V& v) {
    // Writes the device keys at this object's own level, ahead of app, not in a nested object. The
    // cast picks DeviceInfo's Fields, which the Fields of this struct hides.
    v.Embed(static_cast<DeviceInfo&>(*this));
    v("app", App, json::IfEmpty);
    v("enrollToken", EnrollToken, json::IfEmpty);
    v("restoredFrom", RestoredFrom, json::IfEmpty);
  }
};

struct RegisterResponse {
  std::string ID;
  std::string Token;
  std::string Code;
  std::string CodeDisplay;
  std::string StatusURL;
  std::string Owner;
  std::string Warning;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("token", Token);
    v("code", Code);
    v("codeDisplay", CodeDisplay);
    v("statusUrl", StatusURL);
    v("owner", Owner, json::IfEmpty);
    v("warning", Warning, json::IfEmpty);
  }
};

struct EnrollRequest {
  std::string Token;

  template <class V>
  void Fields(V& v) {
    v("token", Token);
  }
};

struct LastBackup {
  Time Finished;
  bool OK = false;
  std::string Message;
  int64_t Size = 0;
  std::string Origin;

  template <class V>
  void Fields(V& v) {
    // Without a flag, a zero time is written as 0001-01-01T00:00:00Z, and a failed backup says
    // "ok":false instead of dropping the key.
    v("finished", Finished);
    v("ok", OK);
    v("message", Message, json::IfEmpty);
    v("size", Size, json::IfEmpty);
    v("origin", Origin, json::IfEmpty);
  }
};

struct USBStick {
  std::string ID;
  std::string Name;
  std::string Refused;
  // Comes after Refused, and positional initialisers such as {"usb-1", "Stick 14.9 GB", "",
  // 16000000000} depend on that order.
  int64_t Size = 0;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("name", Name);
    v("refused", Refused, json::IfEmpty);
    v("size", Size, json::IfEmpty);
  }
};

// The stick job's state as the website and the window see it.
struct USBWrite {
  // Running() compares this text exactly, so a new working state has to be added there too. The
  // empty default counts as not running.
  std::string State;
  std::string Disk;
  std::string Step;
  bool Backup = false;
  int64_t Done = 0;
  int64_t Total = 0;
  std::string Error;
  Time At;
  int64_t Rate = 0;  // bytes per second

  // The job is still at work (not done, failed or cancelled).
  bool Running() const;

  template <class V>
  void Fields(V& v) {
    v("state", State);
    v("disk", Disk, json::IfEmpty);
    v("step", Step, json::IfEmpty);
    v("backup", Backup, json::IfEmpty);
    v("done", Done, json::IfEmpty);
    v("total", Total, json::IfEmpty);
    v("error", Error, json::IfEmpty);
    // Left out only for the zero time; a set time is written with its fraction and UTC offset.
    v("at", At, json::IfZero);
    v("rate", Rate, json::IfEmpty);
  }
};

struct DeviceStatus {
  std::string State;
  std::string Phase;
  bool Busy = false;
  int64_t Done = 0;
  int64_t Total = 0;
  std::string UploadID;
  std::string Origin;
  Time StartedAt;
  bool WaitingClaim = false;
  // Absent and default differ: nullopt leaves "last" out, while an engaged but default LastBackup
  // is still written.
  std::optional<LastBackup> Last;
  std::string Task;
  std::string Updating;
  std::string UpdateError;
  std::vector<USBStick> USB;
  // The type is qualified because the member bears the same name and would otherwise hide it
  // inside this struct.
  std::optional<uploadapi::USBWrite> USBWrite;

  template <class V>
  void Fields(V& v) {
    v("state", State);
    v("phase", Phase, json::IfEmpty);
    v("busy", Busy, json::IfEmpty);
    v("done", Done, json::IfEmpty);
    v("total", Total, json::IfEmpty);
    v("uploadId", UploadID, json::IfEmpty);
    v("origin", Origin, json::IfEmpty);
    v("startedAt", StartedAt, json::IfZero);
    v("waitingClaim", WaitingClaim, json::IfEmpty);
    v("last", Last, json::IfEmpty);
    v("task", Task, json::IfEmpty);
    v("updating", Updating, json::IfEmpty);
    v("updateError", UpdateError, json::IfEmpty);
    v("usb", USB, json::IfEmpty);
    v("usbWrite", USBWrite, json::IfEmpty);
  }
};

struct PollRequest {
  DeviceStatus Status;
  std::optional<DeviceInfo> Info;
  int64_t Wait = 0;  // seconds the website may hold the poll

  template <class V>
  void Fields(V& v) {
    v("status", Status);
    // Tests whether Info holds a value, not whether its strings are filled.
    v("info", Info, json::IfEmpty);
    // Written even at 0, unlike the counters in DeviceStatus.
    v("wait", Wait);
  }
};

struct Command {
  std::string ID;
  std::string Type;
  std::string Arg;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("type", Type);
    v("arg", Arg, json::IfEmpty);
  }
};

// The command kinds (Command::Type) the website sends, each with what it asks.
inline constexpr std::string_view kCommandFull = "full";            // a full backup
inline constexpr std::string_view kCommandGold = "gold";            // a full gold-source capture
inline constexpr std::string_view kCommandBackup = "backup";        // a backup
inline constexpr std::string_view kCommandCancel = "cancel";        // stop the job under way
inline constexpr std::string_view kCommandRestart = "restart";      // restart the computer
inline constexpr std::string_view kCommandInventory = "inventory";  // report the PC's facts
inline constexpr std::string_view kCommandUninstall = "uninstall";  // remove the program
inline constexpr std::string_view kCommandWriteUSB = "write-usb";   // write a stick (WriteUSBArg)
// Install the offered release now, even one whose install failed lately.
inline constexpr std::string_view kCommandUpgrade = "upgrade";

// A "write-usb" command's argument: the stick's ID (which holds no ':'),
// followed by ":backup" when the stick is to carry a backup of the PC.
struct WriteUSBTarget {
  std::string StickID;
  bool Backup = false;
};
std::string WriteUSBArg(std::string_view stick_id, bool backup);
// The ID is the text before the first ':'; only the exact word "backup"
// after it asks for a backup.
WriteUSBTarget ParseWriteUSBArg(std::string_view arg);

// A newer release on offer: its manifest and where to download its file.
struct UpgradeOffer : release::Manifest {
  std::string URL;  // relative to the website's base URL

  template <class V>
  void Fields(V& v) {
    // Puts the manifest's keys before url in the same object, so an offer reads as a manifest with
    // one more key.
    v.Embed(static_cast<release::Manifest&>(*this));
    v("url", URL);
  }
};

struct PollResponse {
  std::string Owner;
  std::optional<uploadapi::Command> Command;
  std::optional<UpgradeOffer> Upgrade;
  std::vector<Assignment> Assignments;
  std::vector<Diagnostic> Diagnostics;

  template <class V>
  void Fields(V& v) {
    // All five keys can be left out, so an answer with nothing to report encodes as {}.
    v("owner", Owner, json::IfEmpty);
    v("command", Command, json::IfEmpty);
    v("upgrade", Upgrade, json::IfEmpty);
    v("assignments", Assignments, json::IfEmpty);
    v("diagnostics", Diagnostics, json::IfEmpty);
  }
};

}  // namespace bm::uploadapi
