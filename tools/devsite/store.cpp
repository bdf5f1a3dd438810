#include "store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/crypto.h"
#include "winsys/file.h"
#include "winsys/pending_file.h"
#include "winsys/private_files.h"

namespace bm::devsite {

namespace {

// How many delivered commands a PC's page lists.
constexpr size_t kSentKept = 10;

// The shape of the state file. Load decodes through the same Fields that save encodes with, so a
// key renamed here is no longer found in files already written.
struct Saved {
  std::vector<PC> PCs;
  int64_t NextCommand = 1;

  template <class V>
  void Fields(V& v) {
    v("pcs", PCs);
    v("nextCommand", NextCommand);
  }
};

std::string StateFile(const std::string& dir) { return dir + "/devsite.json"; }

Error UnknownPC() { return Refuse(404, "not_found", "no such PC"); }

}  // namespace

Error Refuse(int status, std::string code, std::string text) {
  return Error::WithDetail(std::move(text), Refusal{status, std::move(code)});
}

Result<std::string> RandomHex(size_t bytes) {
  std::vector<uint8_t> raw(bytes);
  if (Error e = crypto::RandomBytes(raw)) return e;
  return crypto::Hex(raw);
}

Store::Store(std::string state_dir) : state_dir_(std::move(state_dir)) {}

// An empty directory setting or a missing file is a normal first start, not an error. Reading and
// decoding finish before the map is cleared, so a damaged file leaves the store as it was.
Error Store::Load() {
  if (state_dir_.empty()) return {};
  const std::string path = StateFile(state_dir_);
  if (!winsys::FileExists(path)) return {};
  auto text = winsys::ReadWholeFile(path);
  if (!text) return Wrapf(text.error(), "reading {}: {}", path, text.error());
  Saved saved;
  if (Error e = json::Decode(*text, saved)) return Wrapf(e, "reading {}: {}", path, e);
  std::lock_guard lock(mu_);
  pcs_.clear();
  for (PC& pc : saved.PCs) {
    // The ID is the map's key, and Authorize matches no empty token, so an entry lacking either
    // could not be used.
    if (pc.ID.empty() || pc.Token.empty()) continue;
    std::string id = pc.ID;
    pcs_.emplace(std::move(id), std::move(pc));
  }
  // Keeps command numbers positive: a file holding 0 or -3 starts again at cmd-1.
  next_command_ = std::max<int64_t>(saved.NextCommand, 1);
  return {};
}

// The snapshot is taken while save_mu_ is held, so a slower save can't overwrite the file with
// older state than the one before it. mu_ covers only the copying; encoding and writing run
// without it, so polls don't wait for the disk.
Error Store::save() {
  if (state_dir_.empty()) return {};
  std::lock_guard saving(save_mu_);
  Saved saved;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, pc] : pcs_) saved.PCs.push_back(pc);
    saved.NextCommand = next_command_;
  }
  if (Error e = winsys::MakePrivateDirs(state_dir_)) return e;
  // The file holds the devices' tokens: readable by its owner only.
  winsys::PendingFile::Options options;
  options.owner_only = true;
  return winsys::ReplaceFile(StateFile(state_dir_), json::EncodeIndent(saved), options);
}

// The pointer is good only while the caller holds mu_; after letting go of the lock, look the PC
// up again.
PC* Store::find(std::string_view id) {
  auto it = pcs_.find(id);
  return it == pcs_.end() ? nullptr : &it->second;
}

Result<uploadapi::RegisterResponse> Store::Register(const uploadapi::RegisterRequest& req,
                                                    std::string_view base) {
  auto id = RandomHex(4);
  if (!id) return id.error();
  auto token = RandomHex(24);
  if (!token) return token.error();
  auto code = RandomHex(3);
  if (!code) return code.error();

  PC pc;
  pc.ID = "pc-" + *id;
  pc.Token = *token;
  // Three random bytes give six digits: "a1b2c3" becomes Code "A1B2C3" and CodeDisplay "A1B 2C3".
  for (char& c : *code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  pc.Code = *code;
  pc.CodeDisplay = code->substr(0, 3) + " " + code->substr(3);
  pc.Registered = Time::Now();
  pc.Info = static_cast<const uploadapi::DeviceInfo&>(req);
  if (!req.EnrollToken.empty()) pc.Owner = "account of " + req.EnrollToken;

  // The reply is filled before pc is moved into the map, which leaves the local pc without its
  // strings.
  uploadapi::RegisterResponse reply;
  reply.ID = pc.ID;
  reply.Token = pc.Token;
  reply.Code = pc.Code;
  reply.CodeDisplay = pc.CodeDisplay;
  reply.StatusURL = fmt::format("{}/pc/{}", base, pc.ID);
  reply.Owner = pc.Owner;
  {
    std::lock_guard lock(mu_);
    pcs_.emplace(pc.ID, std::move(pc));
  }
  changed_.notify_all();
  if (Error e = save()) return e;
  return reply;
}

Result<std::string> Store::Authorize(std::string_view token) const {
  std::lock_guard lock(mu_);
  if (!token.empty()) {
    for (const auto& [id, pc] : pcs_) {
      // Tokens are compared whole; a local site needs no constant-time check.
      if (pc.Token == token) return id;
    }
  }
  return Refuse(401, "unknown_device", "unknown device");
}

Result<uploadapi::PollResponse> Store::Poll(const std::string& id,
                                            const uploadapi::PollRequest& req) {
  std::unique_lock lock(mu_);
  PC* pc = find(id);
  if (!pc) return Refuse(401, "unknown_device", "unknown device");
  // Status is stored before the wait, so the PC's page shows it while the poll is still held.
  pc->LastPoll = Time::Now();
  pc->Status = req.Status;
  // A poll without Info keeps what was known from registration or an earlier poll.
  if (req.Info) pc->Info = req.Info;

  // A PC polls once at a time: a newer poll means it gave up the one held
  // before (its program woke it to report something new), so only the
  // newest may take a command; an older one would carry it into a
  // connection nobody reads any more.
  const uint64_t mine = ++poll_seq_[id];
  // A Wait of 60 is cut to 25 seconds and -5 becomes 0; with a stick job running, 25 drops further
  // to 2.
  std::chrono::seconds hold{std::clamp<int64_t>(req.Wait, 0, kMaxHold.count())};
  if (req.Status.USBWrite && req.Status.USBWrite->Running()) hold = std::min(hold, kBusyHold);
  // Wakes an older poll of this PC, which finds its number outdated and returns without a command.
  changed_.notify_all();
  const auto until = std::chrono::steady_clock::now() + hold;
  auto newest = [&] { return poll_seq_[id] == mine; };
  // The condition is tested before sleeping, so a command already queued, or a store shut down,
  // returns at once.
  changed_.wait_until(lock, until, [&] {
    PC* p = find(id);
    return shut_ || !p || !newest() || !p->Queued.empty();
  });

  uploadapi::PollResponse reply;
  // mu_ was free during the wait, so the earlier pointer is not relied on.
  pc = find(id);
  if (!pc) return Refuse(401, "unknown_device", "unknown device");
  reply.Owner = pc->Owner;
  // One command leaves per poll, oldest first; the rest wait for the next poll.
  if (!pc->Queued.empty() && newest()) {
    reply.Command = pc->Queued.front();
    pc->Queued.erase(pc->Queued.begin());
    pc->Sent.push_back(*reply.Command);
    if (pc->Sent.size() > kSentKept) pc->Sent.erase(pc->Sent.begin());
  }
  lock.unlock();
  if (Error e = save()) return e;
  return reply;
}

// Sets the same owner text as Register: token "abc" gives "account of abc". A queued command is
// not handed out here; that is left to Poll.
Result<uploadapi::PollResponse> Store::Enroll(const std::string& id, std::string_view token) {
  if (token.empty()) return Refuse(400, "bad_token", "no enrolment token");
  uploadapi::PollResponse reply;
  {
    std::lock_guard lock(mu_);
    PC* pc = find(id);
    if (!pc) return Refuse(401, "unknown_device", "unknown device");
    pc->Owner = fmt::format("account of {}", token);
    reply.Owner = pc->Owner;
  }
  if (Error e = save()) return e;
  return reply;
}

Error Store::SetFacts(const std::string& id, const uploadapi::BMFacts& facts) {
  {
    std::lock_guard lock(mu_);
    PC* pc = find(id);
    if (!pc) return Refuse(401, "unknown_device", "unknown device");
    pc->Facts = facts;
  }
  return save();
}

Error Store::SetWritten(const std::string& id, const uploadapi::BMWritten& written) {
  {
    std::lock_guard lock(mu_);
    PC* pc = find(id);
    if (!pc) return Refuse(401, "unknown_device", "unknown device");
    pc->Written = written;
  }
  return save();
}

// Each report replaces the last one. An unknown ID gets 404 rather than the 401 of the token
// calls, since the report names its PC in the path.
Error Store::SetStage(const std::string& id, std::string stage, std::string disk) {
  if (stage.empty()) return Refuse(400, "bad_request", "the report names no stage");
  {
    std::lock_guard lock(mu_);
    PC* pc = find(id);
    if (!pc) return UnknownPC();
    pc->Stage = StageReport{std::move(stage), std::move(disk), Time::Now()};
  }
  return save();
}

Error Store::queue(PC& pc, std::string_view type, std::string arg) {
  uploadapi::Command c;
  c.ID = fmt::format("cmd-{}", next_command_++);
  c.Type = type;
  c.Arg = std::move(arg);
  pc.Queued.push_back(std::move(c));
  return {};
}

namespace {

// Judges by the last reported status, so a PC that has not polled yet counts as idle.
bool JobRunning(const PC& pc) {
  return pc.Status && pc.Status->USBWrite && pc.Status->USBWrite->Running();
}

}  // namespace

Error Store::ChooseStick(const std::string& id, std::string_view stick, std::string_view iso,
                         bool backup) {
  auto plan_id = RandomHex(6);
  if (!plan_id) return plan_id.error();
  {
    std::lock_guard lock(mu_);
    PC* pc = find(id);
    if (!pc) return UnknownPC();
    if (JobRunning(*pc)) return Refuse(409, "busy", "a stick is being written on this PC now");
    const uploadapi::USBStick* offered = nullptr;
    if (pc->Status) {
      for (const auto& s : pc->Status->USB)
        if (s.ID == stick) offered = &s;
    }
    if (!offered) return Refuse(400, "no_stick", "this PC offers no such USB stick");
    if (!offered->Refused.empty())
      return Refuse(400, "stick_refused",
                    fmt::format("that USB stick can't be used: {}", offered->Refused));
    const uploadapi::BMISO* found = nullptr;
    if (pc->Facts) {
      for (const auto& i : pc->Facts->ISOs)
        if (!i.SHA256.empty() && i.SHA256 == iso) found = &i;
    }
    if (!found) return Refuse(400, "no_iso", "this PC has no such Windows download");
    if (!found->Error.empty())
      return Refuse(400, "iso_refused",
                    fmt::format("that Windows download failed its check: {}", found->Error));
    pc->Choice =
        StickChoice{std::string(stick), std::string(iso), backup, "stick-" + *plan_id, Time::Now()};
    pc->Written.reset();
    pc->Stage.reset();
    if (Error e = queue(*pc, uploadapi::kCommandWriteUSB, uploadapi::WriteUSBArg(stick, backup)))
      return e;
  }
  changed_.notify_all();
  return save();
}

Error Store::QueueRestart(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    PC* pc = find(id);
    if (!pc) return UnknownPC();
    if (JobRunning(*pc))
      return Refuse(409, "busy", "a stick is being written on this PC now: wait for it to end");
    if (Error e = queue(*pc, uploadapi::kCommandRestart, "")) return e;
  }
  changed_.notify_all();
  return save();
}

// Returns a copy, which the caller can use without the lock.
std::optional<PC> Store::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = pcs_.find(id);
  if (it == pcs_.end()) return std::nullopt;
  return it->second;
}

std::vector<PC> Store::All() const {
  std::vector<PC> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, pc] : pcs_) all.push_back(pc);
  }
  // The map is ordered by random ID, hence the sort; PCs registered at the same moment stay in ID
  // order.
  std::stable_sort(all.begin(), all.end(),
                   [](const PC& a, const PC& b) { return a.Registered < b.Registered; });
  return all;
}

void Store::Shutdown() {
  {
    // Setting the flag under mu_ keeps a poll from testing it, missing the signal and then
    // sleeping its full hold.
    std::lock_guard lock(mu_);
    shut_ = true;
  }
  changed_.notify_all();
}

}  // namespace bm::devsite
