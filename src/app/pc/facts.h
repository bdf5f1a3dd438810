#pragma once
// The report of facts about this PC that the website plans the new Windows
// from, and what gathering it leaves behind for the stick writer.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "cloud/client.h"
#include "uploadapi/stick.h"

namespace bm::app {

// Gathers the facts, keeps them as lastFacts and posts them with the current
// ISO list; the summary "Windows 11 Pro, 14 drivers".
Result<std::string> sendFacts(const Context& ctx, const cloud::Client& client,
                              const std::function<void(const std::string&)>& progress);

// Runs the facts script and adds the system disk, the machine's identity, the
// Wi-Fi in use (keeping its profile for wifiProfile) and the stick's drivers.
Result<uploadapi::BMFacts> readFacts(const Context& ctx);

// The record in the facts script's output (its "JSON " line among any
// others), with the architecture set and the Windows 11 name fixed.
Result<uploadapi::BMFacts> factsFromReply(std::string_view output);

// The disk Windows runs from, with the bytes used on all its volumes.
Result<uploadapi::BMDisk> systemDisk();

struct WifiResult {
  std::optional<uploadapi::BMWifi> wifi;  // none when no Wi-Fi is connected
  std::string profile;                    // the exported profile document, or empty
  Error error;
};
// The connected network and its saved profile, exported by netsh into a
// temporary folder in the data folder that is gone again on return.
WifiResult currentWifi(const Context& ctx);

// The connected network's name in the output of "netsh wlan show interfaces";
// empty when there is none.
std::string connectedSSID(std::string_view netsh_output);
// The first network name of an exported profile document; empty when none.
std::string profileSSID(std::string_view document);

// The profile of the Wi-Fi in use as the last readFacts exported it (it
// holds the network key in clear text), or empty.
std::string wifiProfile();

// A copy of the last report that sendFacts gathered, without the ISO fields.
std::optional<uploadapi::BMFacts> lastFacts();

// Posts a facts record to the website as sendFacts does.
Error postFacts(const Context& ctx, const cloud::Client& client, const uploadapi::BMFacts& facts);

}  // namespace bm::app
