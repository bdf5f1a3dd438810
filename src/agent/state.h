#pragma once
// The agent's persistent state: the file state.json in the data folder,
// rewritten whole at every change.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "uploadapi/device.h"

namespace bm::agent {

// The job that was running when the state was last saved.
struct RunningBackup {
  std::string Origin;
  Time Started;

  template <class V>
  void Fields(V& v) {
    v("origin", Origin);
    v("started", Started);
  }
};

// The last upgrade that failed.
struct Failed {
  std::string Version;
  Time At;
  std::string Reason;

  template <class V>
  void Fields(V& v) {
    v("version", Version);
    v("at", At);
    v("reason", Reason);
  }
};

struct State {
  std::string DeviceID;  // empty: not registered
  std::string Token;
  std::string Code;
  std::string CodeDisplay;
  std::string StatusURL;
  std::string Owner;
  std::string EnrollToken;  // still to be presented
  bool InitialDone = false;
  bool Collected = false;
  std::optional<uploadapi::LastBackup> Last;
  std::optional<RunningBackup> Running;
  std::string HealthyVersion;
  Time HealthyAt;
  std::optional<Failed> FailedUpgrade;
  std::string MachineID;
  std::string DiskID;
  std::string RestoredFrom;  // the former registration's token, sent once

  template <class V>
  void Fields(V& v) {
    v("deviceId", DeviceID, json::IfEmpty);
    v("token", Token, json::IfEmpty);
    v("code", Code, json::IfEmpty);
    v("codeDisplay", CodeDisplay, json::IfEmpty);
    v("statusUrl", StatusURL, json::IfEmpty);
    v("owner", Owner, json::IfEmpty);
    v("enrollToken", EnrollToken, json::IfEmpty);
    v("initialDone", InitialDone, json::IfEmpty);
    v("collected", Collected, json::IfEmpty);
    v("last", Last, json::IfEmpty);
    v("running", Running, json::IfEmpty);
    v("healthyVersion", HealthyVersion, json::IfEmpty);
    v("healthyAt", HealthyAt, json::IfZero);
    v("failedUpgrade", FailedUpgrade, json::IfEmpty);
    v("machineId", MachineID, json::IfEmpty);
    v("diskId", DiskID, json::IfEmpty);
    v("restoredFrom", RestoredFrom, json::IfEmpty);
  }
};

// The state in the file at path; an empty state when nothing is at path, and
// the error when the file is there but cannot be read. When it does not
// decode, the error carries what was decoded as its detail (err.As<State>()).
Result<State> LoadState(std::string_view path);

// Writes the state to path + ".tmp" (for the owner alone), flushes it to the
// disk and renames it over path, so that path always holds a whole state.
// Nothing is left at path + ".tmp", whatever the outcome.
Error SaveState(std::string_view path, const State& st);

}  // namespace bm::agent
