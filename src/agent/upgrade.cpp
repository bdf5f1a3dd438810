/*
 * Takes an upgrade offer from check to installer. The offer is checked under the agent's mutex,
 * then a background thread downloads the file and hands it to ApplyUpgrade without holding the
 * mutex. While upgrading_ holds a version, further offers are ignored; failures are saved in the
 * state, which holds back the next try.
 */
#include "agent/agent.h"
#include "release/version.h"
#include "winsys/private_files.h"

namespace bm::agent {

using namespace std::chrono_literals;

namespace {

// A failed version is not tried again this soon, unless forced.
constexpr auto kRetryFailedAfter = 24h;
// The installer is expected to have replaced the program by then.
constexpr auto kInstallerTimeout = 10min;

}  // namespace

void Agent::maybeUpgrade(const Context& ctx, const uploadapi::UpgradeOffer& offer, bool forced) {
  std::lock_guard lock(mu_);
  if (!cfg_.ApplyUpgrade || job_ || !upgrading_.empty()) return;
  // With a failure at 12:00, the same version is skipped until 12:00 the next day, while another
  // version goes ahead at once. forced lifts this wait only, not the checks below.
  if (const auto& f = st_.FailedUpgrade;
      !forced && f && f->Version == offer.Version && now() < f->At.Add(kRetryFailedAfter))
    return;
  // Comes before the architecture and version checks, so a bad signature is recorded even for an
  // offer that would otherwise be ignored.
  if (Error err = offer.Verify(cfg_.ReleaseKey)) {
    failUpgradeLocked(offer.Version, err);
    return;
  }
  if (offer.Arch != cfg_.Arch || !release::Newer(offer.Version, cfg_.Version)) return;

  // Set before the thread starts and under the same lock as the check above, so two offers cannot
  // both start an upgrade.
  upgrading_ = offer.Version;
  wakeLocked();
  logf("upgrading to {}", offer.Version);
  background_.Go([this, ctx, offer] { upgrade(ctx, offer); });
}

void Agent::upgrade(const Context& ctx, const uploadapi::UpgradeOffer& offer) {
  auto file = download(ctx, offer);
  Error err = file ? cfg_.ApplyUpgrade(*file, offer.Version) : file.error();
  if (err) {
    {
      std::lock_guard lock(mu_);
      failUpgradeLocked(offer.Version, err);
      upgrading_.clear();
    }
    wake();
    return;
  }
  // The installer ends this process when it takes over; if it has not done
  // so in time, the upgrade failed.
  if (!sleep(life_, kInstallerTimeout)) return;
  std::lock_guard lock(mu_);
  if (upgrading_ != offer.Version) return;
  upgrading_.clear();
  failUpgradeLocked(offer.Version, Error::New("the installer did not restart the service"));
}

// The caller holds mu_. Saving at once lets the retry wait outlast a restart.
void Agent::failUpgradeLocked(const std::string& version, const Error& err) {
  logf("upgrade to {} failed: {}", version, err);
  st_.FailedUpgrade = Failed{version, now(), err.text()};
  save();
}

Result<std::string> Agent::download(const Context& ctx, const uploadapi::UpgradeOffer& offer) {
  if (Error err = winsys::MakePrivateDirs(cfg_.UpdateDir)) return err;
  std::string file = winsys::JoinPath(cfg_.UpdateDir, "Marrowby-" + offer.Version + ".exe");
  if (offer.SHA256.empty()) return Error::New("the release has no checksum");
  Error err = cfg_.Client.DownloadFile(ctx, offer.URL, file, offer.Size, offer.SHA256);
  if (err.Is(cloud::ErrDamaged))
    return Error::New("the downloaded file does not match the signed release");
  if (err) return Wrapf(err, "downloading the release: {}", err);
  return file;
}

}  // namespace bm::agent
