// The facts script, answered from machine.json: the CurrentVersion key, the
// management classes and the user's settings, and COMPUTERNAME from this
// process's environment, where the real script reads it too.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "app/pc/facts_script.h"
#include "base/json.h"
#include "known_scripts.h"
#include "winsys/env.h"
#include "winsys/powershell.h"
#include "winsys/sim/sim.h"

namespace bm::fakes {
namespace {

namespace sim = winsys::sim;

// The table the script converts to JSON, keys as the script spells them.
struct FactsReply {
  std::string ProductName, EditionID, DisplayVersion;
  int64_t Build = 0;
  std::string Language;
  bool FirmwareKey = false;
  std::string Maker, Model, ComputerName, TimeZone, Locale, InputLocale;
  int64_t GeoID = 0;

  template <class V>
  void Fields(V& v) {
    v("ProductName", ProductName);
    v("EditionID", EditionID);
    v("DisplayVersion", DisplayVersion);
    v("Build", Build);
    v("Language", Language);
    v("FirmwareKey", FirmwareKey);
    v("Maker", Maker);
    v("Model", Model);
    v("ComputerName", ComputerName);
    v("TimeZone", TimeZone);
    v("Locale", Locale);
    v("InputLocale", InputLocale);
    v("GeoID", GeoID);
  }
};

int scriptError(const std::string& message) {
  std::fputs((message + "\r\n").c_str(), stderr);
  return 1;
}

}  // namespace

std::optional<int> AnswerFactsScript(std::string_view script) {
  if (script != std::string(winsys::kScriptStart) + std::string(app::kFactsScript))
    return std::nullopt;
  auto m = sim::Read<sim::Machine>("machine.json");
  if (!m)
    return scriptError(
        "Get-ItemProperty : Cannot find path 'HKLM:\\SOFTWARE\\Microsoft\\Windows "
        "NT\\CurrentVersion' because it does not exist.");
  // [int] of an empty text is 0; of anything else but digits, an error.
  const std::string& build = m->CurrentVersion.CurrentBuild;
  if (build.size() > 9 || build.find_first_not_of("0123456789") != std::string::npos)
    return scriptError("Cannot convert value \"" + build + "\" to type \"System.Int32\".");
  FactsReply r{.ProductName = m->CurrentVersion.ProductName,
               .EditionID = m->CurrentVersion.EditionID,
               .DisplayVersion = m->CurrentVersion.DisplayVersion,
               .Build = build.empty() ? 0 : std::stoll(build),
               .Language = m->OSLanguage,
               .FirmwareKey = m->FirmwareKey,
               .Maker = m->Manufacturer,
               .Model = m->Model,
               .ComputerName = winsys::Getenv("COMPUTERNAME"),
               .TimeZone = m->TimeZone,
               .Locale = m->Culture,
               .InputLocale = m->InputMethodTip,
               .GeoID = m->GeoID};
  // Modules loaded on first use may print before the script's own output.
  std::fputs("WARNING: The names of some imported commands include unapproved verbs.\r\n", stdout);
  std::fputs(("JSON " + json::Encode(r) + "\r\n").c_str(), stdout);
  return 0;
}

}  // namespace bm::fakes
