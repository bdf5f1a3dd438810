#pragma once
// The local website's memory: the PCs that registered, what each one last
// reported, what its page chose, and the commands waiting for its next poll.
// One lock guards it all; a held poll waits on it until a command arrives.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "uploadapi/device.h"
#include "uploadapi/stick.h"

namespace bm::devsite {

// Why a request is refused, carried by the store's errors: the HTTP status and
// the error code of the reply.
struct Refusal {
  int status = 400;
  std::string code;
};

// An error that the server answers with status and code.
Error Refuse(int status, std::string code, std::string text);

// What the page chose for the next stick.
struct StickChoice {
  std::string Stick;  // the stick's ID on the PC
  std::string ISO;    // SHA-256 of the chosen Windows download
  bool Backup = false;
  std::string PlanID;  // this site's identifier of the stick write
  Time At;

  template <class V>
  void Fields(V& v) {
    v("stick", Stick);
    v("iso", ISO);
    v("backup", Backup, json::IfEmpty);
    v("planId", PlanID);
    v("at", At, json::IfZero);
  }
};

// A stage of the installation, as the stick's scripts reported it.
struct StageReport {
  std::string Stage;
  std::string Disk;
  Time At;

  template <class V>
  void Fields(V& v) {
    v("stage", Stage);
    v("disk", Disk, json::IfEmpty);
    v("at", At, json::IfZero);
  }
};

struct PC {
  std::string ID;
  std::string Token;  // kept out of what the pages show
  std::string Code;
  std::string CodeDisplay;
  std::string Owner;
  Time Registered;
  Time LastPoll;
  std::optional<uploadapi::DeviceInfo> Info;
  std::optional<uploadapi::DeviceStatus> Status;
  std::optional<uploadapi::BMFacts> Facts;
  std::optional<StickChoice> Choice;
  std::optional<uploadapi::BMWritten> Written;
  std::optional<StageReport> Stage;
  std::vector<uploadapi::Command> Queued;  // not yet handed to a poll
  std::vector<uploadapi::Command> Sent;    // handed out, newest last (a few kept)

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("token", Token, json::IfEmpty);
    v("code", Code);
    v("codeDisplay", CodeDisplay);
    v("owner", Owner, json::IfEmpty);
    v("registered", Registered, json::IfZero);
    v("lastPoll", LastPoll, json::IfZero);
    v("info", Info, json::IfEmpty);
    v("status", Status, json::IfEmpty);
    v("facts", Facts, json::IfEmpty);
    v("choice", Choice, json::IfEmpty);
    v("written", Written, json::IfEmpty);
    v("stage", Stage, json::IfEmpty);
    v("queued", Queued, json::IfEmpty);
    v("sent", Sent, json::IfEmpty);
  }
};

// The longest a poll is held, and the shorter hold while the PC reports a
// running stick job, so that its page follows the job's progress.
inline constexpr std::chrono::seconds kMaxHold{25};
inline constexpr std::chrono::seconds kBusyHold{2};

class Store {
 public:
  // state_dir empty: memory only; else the store is saved there as
  // devsite.json after every change.
  explicit Store(std::string state_dir);

  // Reads the saved store, when there is one.
  Error Load();

  // A new PC; its page is base + "/pc/" + its ID.
  Result<uploadapi::RegisterResponse> Register(const uploadapi::RegisterRequest& req,
                                               std::string_view base);
  // The ID of the PC with this device token; a 401 refusal when none has it.
  Result<std::string> Authorize(std::string_view token) const;

  // Records the poll's status and waits, up to the request's wait (at most
  // kMaxHold, or kBusyHold during a stick job), for a command. A newer poll
  // of the same PC ends the wait at once, without a command.
  Result<uploadapi::PollResponse> Poll(const std::string& id, const uploadapi::PollRequest& req);
  Result<uploadapi::PollResponse> Enroll(const std::string& id, std::string_view token);
  Error SetFacts(const std::string& id, const uploadapi::BMFacts& facts);
  Error SetWritten(const std::string& id, const uploadapi::BMWritten& written);
  Error SetStage(const std::string& id, std::string stage, std::string disk);

  // The page's buttons: queue "write-usb" for a stick the PC offers and an
  // ISO it has checked, or "restart".
  Error ChooseStick(const std::string& id, std::string_view stick, std::string_view iso,
                    bool backup);
  Error QueueRestart(const std::string& id);

  std::optional<PC> Get(std::string_view id) const;
  std::vector<PC> All() const;  // in registration order

  // Ends every held poll and holds none from now on.
  void Shutdown();

 private:
  PC* find(std::string_view id);  // under mu_
  Error queue(PC& pc, std::string_view type, std::string arg);
  Error save();  // takes mu_ itself

  std::string state_dir_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, PC, std::less<>> pcs_;
  std::map<std::string, uint64_t> poll_seq_;  // each PC's newest poll
  int64_t next_command_ = 1;
  bool shut_ = false;
  std::mutex save_mu_;  // one save at a time, each of a fresh snapshot
};

// Random lower-case hexadecimal digits, 2 per byte.
Result<std::string> RandomHex(size_t bytes);

}  // namespace bm::devsite
