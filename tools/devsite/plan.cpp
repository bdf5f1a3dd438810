#include "plan.h"

#include <fmt/format.h>

#include <utility>

#include "base/xml.h"
#include "uploadapi/stick_files.h"

namespace bm::devsite {

namespace {

// Batch files need CR LF line ends (labels are found by line).
std::string CRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The install image's edition to apply: the one this PC runs now, else the
// download's first.
int64_t EditionIndex(const uploadapi::BMISO& iso, std::string_view edition_id) {
  for (const auto& e : iso.Editions)
    if (!edition_id.empty() && e.EditionID == edition_id) return e.Index;
  if (!iso.Editions.empty()) return iso.Editions.front().Index;
  return 1;
}

// An element with escaped text, or nothing when the value is empty.
std::string Element(std::string_view indent, std::string_view name, std::string_view value) {
  if (value.empty()) return {};
  return fmt::format("{}<{}>{}</{}>\n", indent, name, xml::Escape(value), name);
}

constexpr std::string_view kComponent =
    R"(processorArchitecture="amd64" publicKeyToken="31bf3856ad364e35" language="neutral" )"
    R"(versionScope="nonSxS")";

// The answer file: languages and licence terms for Setup, the edition to
// install, and the new Windows' name, time zone and regional settings taken
// over from the Windows this PC runs now.
std::string AnswerFile(const uploadapi::BMFacts& facts, int64_t index) {
  const std::string& lang = facts.Language;
  const std::string locale = facts.Locale.empty() ? lang : facts.Locale;
  std::string intl;
  intl += Element("      ", "InputLocale", facts.InputLocale);
  intl += Element("      ", "SystemLocale", locale);
  intl += Element("      ", "UILanguage", lang);
  intl += Element("      ", "UserLocale", locale);
  // A computer name Windows takes: at most 15 characters, else its own.
  const std::string name =
      !facts.ComputerName.empty() && facts.ComputerName.size() <= 15 ? facts.ComputerName : "*";

  std::string x;
  x += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  x += "<unattend xmlns=\"urn:schemas-microsoft-com:unattend\" "
       "xmlns:wcm=\"http://schemas.microsoft.com/WMIConfig/2002/State\">\n";
  x += "  <settings pass=\"windowsPE\">\n";
  x += fmt::format("    <component name=\"Microsoft-Windows-International-Core-WinPE\" {}>\n",
                   kComponent);
  if (!lang.empty())
    x += fmt::format(
        "      <SetupUILanguage>\n        <UILanguage>{}</UILanguage>\n"
        "      </SetupUILanguage>\n",
        xml::Escape(lang));
  x += intl;
  x += "    </component>\n";
  x += fmt::format("    <component name=\"Microsoft-Windows-Setup\" {}>\n", kComponent);
  x += "      <UserData>\n        <AcceptEula>true</AcceptEula>\n      </UserData>\n";
  x += "      <ImageInstall>\n        <OSImage>\n          <InstallFrom>\n";
  x += "            <MetaData wcm:action=\"add\">\n";
  x += "              <Key>/IMAGE/INDEX</Key>\n";
  x += fmt::format("              <Value>{}</Value>\n", index);
  x += "            </MetaData>\n          </InstallFrom>\n        </OSImage>\n";
  x += "      </ImageInstall>\n";
  x += "    </component>\n";
  x += "  </settings>\n";
  x += "  <settings pass=\"specialize\">\n";
  x += fmt::format("    <component name=\"Microsoft-Windows-Shell-Setup\" {}>\n", kComponent);
  x += Element("      ", "ComputerName", name);
  x += Element("      ", "TimeZone", facts.TimeZone);
  x += "    </component>\n";
  x += "  </settings>\n";
  x += "  <settings pass=\"oobeSystem\">\n";
  x +=
      fmt::format("    <component name=\"Microsoft-Windows-International-Core\" {}>\n", kComponent);
  x += intl;
  x += "    </component>\n";
  x += fmt::format("    <component name=\"Microsoft-Windows-Shell-Setup\" {}>\n", kComponent);
  x += "      <OOBE>\n        <HideEULAPage>true</HideEULAPage>\n      </OOBE>\n";
  x += "    </component>\n";
  x += "  </settings>\n";
  x += "</unattend>\n";
  return x;
}

// The stick's start script in Windows PE: finds the stick, picks this PC's
// disk with the program's pe-disk, partitions it, applies the chosen edition,
// makes it bootable and reports each stage to the PC's page. A swapped disk
// is only reported here: choosing a replacement is left to the person.
std::string StartScript(int64_t index) {
  constexpr std::string_view kScript = R"(@echo off
rem Runs in Windows PE from the installation stick.
setlocal
wpeinit
set STICK=
for %%L in (C D E F G H I J K L M N O P Q R S T U V W Y Z) do (
  if exist %%L:\bm\bm.exe if exist %%L:\bm\target.json set STICK=%%L:
)
if "%STICK%"=="" (
  echo The stick's files were not found.
  goto :eof
)
set BM=%STICK%\bm\bm.exe
set REPORT=%STICK%\bm\scripts\report.txt
"%BM%" pe-report "%REPORT%" started 60

"%BM%" pe-disk "%STICK%\bm\target.json" X:\bm-disk.cmd
if errorlevel 1 goto failed
call X:\bm-disk.cmd
if defined DISKERR (
  "%BM%" pe-report "%REPORT%" no-disk 30
  echo.
  echo   %DISKERR%
  if defined DISKSWAP echo   Was the disk replaced? Make a new stick on this PC's page.
  goto :eof
)

(
  echo select disk %DISK%
  echo clean
  echo convert gpt
  echo create partition efi size=260
  echo format quick fs=fat32 label=System
  echo assign letter=S
  echo create partition msr size=16
  echo create partition primary
  echo format quick fs=ntfs label=Windows
  echo assign letter=W
) > X:\bm-partition.txt
diskpart /s X:\bm-partition.txt
if errorlevel 1 goto failed
"%BM%" pe-report "%REPORT%" partitioned 30 %DISK%

set SOURCES=%STICK%\sources
if exist "%SOURCES%\install.swm" (
  dism /Apply-Image /ImageFile:"%SOURCES%\install.swm" /SWMFile:"%SOURCES%\install*.swm" /Index:{index} /ApplyDir:W:\
) else if exist "%SOURCES%\install.esd" (
  dism /Apply-Image /ImageFile:"%SOURCES%\install.esd" /Index:{index} /ApplyDir:W:\
) else (
  dism /Apply-Image /ImageFile:"%SOURCES%\install.wim" /Index:{index} /ApplyDir:W:\
)
if errorlevel 1 goto failed
mkdir W:\Windows\Panther 2>nul
copy /y "%STICK%\{answer}" W:\Windows\Panther\unattend.xml >nul
bcdboot W:\Windows /s S: /f UEFI
if errorlevel 1 goto failed
"%BM%" pe-report "%REPORT%" installed 30 %DISK%
wpeutil reboot
goto :eof

:failed
"%BM%" pe-report "%REPORT%" failed 30 %DISK%
echo.
echo   Installing Windows did not work. This PC's page says more.
)";
  return CRLF(fmt::format(fmt::runtime(kScript), fmt::arg("index", index),
                          fmt::arg("answer", uploadapi::kAnswerFile)));
}

}  // namespace

std::string ReportAddress(std::string_view base, std::string_view id) {
  return fmt::format("{}/pc/{}/report", base, id);
}

Result<uploadapi::BMStickPlan> MakePlan(const PC& pc, std::string_view base) {
  if (!pc.Choice) return Refuse(404, "no_plan", "no stick has been planned for this PC yet");
  if (!pc.Facts) return Refuse(404, "no_plan", "this PC has sent no facts yet");
  const uploadapi::BMFacts& facts = *pc.Facts;
  const uploadapi::BMISO* iso = nullptr;
  for (const auto& i : facts.ISOs)
    if (i.SHA256 == pc.Choice->ISO) iso = &i;
  if (!iso)
    return Refuse(404, "no_plan", "the Windows download chosen for this stick is gone from the PC");

  uploadapi::BMStickPlan plan;
  plan.ISO = *iso;
  plan.Target = facts.Disk;
  plan.StickID = pc.Choice->PlanID;
  plan.Wifi = true;

  uploadapi::BMTarget target;
  static_cast<uploadapi::BMDisk&>(target) = facts.Disk;
  target.Machine = facts.Machine;

  const int64_t index = EditionIndex(*iso, facts.EditionID);
  plan.Files[std::string(uploadapi::kAnswerFile)] = AnswerFile(facts, index);
  plan.Files[std::string(kStartScript)] = StartScript(index);
  plan.Files[std::string(kReportAddressFile)] = CRLF(ReportAddress(base, pc.ID) + "\n");
  plan.Files[std::string(kTargetFile)] = json::EncodeIndent(target);
  return plan;
}

}  // namespace bm::devsite
