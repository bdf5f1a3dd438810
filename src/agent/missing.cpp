/*
 * Reports the PC's devices to the website and keeps the answers for the status. missingWatcher
 * waits for its interval or a kick, then calls checkMissing, which runs the Scan hook and after it
 * the FindMissing hook, where they are set. An error in the scan ends the check before
 * FindMissing. The requests run without mu_, which is taken to copy the client and to store
 * results.
 */
#include <algorithm>

#include "agent/agent.h"

namespace bm::agent {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::nanoseconds kFirstCheck = 10s;
// After a kick: so that a burst of kicks gives one check.
constexpr auto kKickSettle = 5s;
constexpr std::chrono::nanoseconds kRetryAtMost = 5min;
constexpr size_t kMaxSuggestions = 20;

}  // namespace

void Agent::missingWatcher(const Context& ctx) {
  std::chrono::nanoseconds next = kFirstCheck;
  while (!ctx.Done()) {
    const bool kicked = missingKick_.ReceiveFor(ctx, clock(), next).has_value();
    if (ctx.Done()) return;
    if (kicked && !sleep(ctx, kKickSettle)) return;
    next = cfg_.MissingEvery;
    if (Error err = checkMissing(ctx); err && !ctx.Done()) {
      logf("devices without drivers: {}", err);
      // A failed check is repeated after 5 minutes at most: 30 minutes become 5, while a
      // configured interval of 2 minutes stays 2.
      next = std::min(cfg_.MissingEvery, kRetryAtMost);
    }
  }
}

Error Agent::checkMissing(const Context& ctx) {
  cloud::Client client;
  {
    std::lock_guard lock(mu_);
    // An unregistered PC has no token to report with. This is no error, so the next check comes
    // after the full interval.
    if (st_.DeviceID.empty()) return {};
    client = cfg_.Client.WithDevice(st_.Token);
  }

  if (cfg_.Scan) {
    auto devices = cfg_.Scan(ctx);
    if (!devices) return devices.error();
    auto reply = client.ReportScan(ctx, *devices);
    if (!reply) return reply.error();
    {
      std::lock_guard lock(mu_);
      scan_ = *reply;
      scannedAt_ = now();
    }
    logf("scan: {} devices; {} missing drivers and {} updates offered", devices->size(),
         reply->Missing, reply->Updates);
  }

  if (cfg_.FindMissing) {
    auto devices = cfg_.FindMissing(ctx);
    if (!devices) return devices.error();
    auto reply = client.ReportMissing(ctx, *devices);
    if (!reply) return reply.error();
    if (reply->size() > kMaxSuggestions) reply->resize(kMaxSuggestions);
    std::lock_guard lock(mu_);
    // Only the number is compared: 20 suggestions replaced by 20 others are stored without a log
    // line.
    const size_t before = suggestions_.size();
    suggestions_ = std::move(*reply);
    if (suggestions_.size() != before)
      logf("devices without drivers: {} found, {} with an approved driver", devices->size(),
           suggestions_.size());
  }
  return {};
}

}  // namespace bm::agent
