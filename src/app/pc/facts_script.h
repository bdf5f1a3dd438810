#pragma once
// The PowerShell script that reads this PC's Windows, machine and user
// settings; it runs after winsys::kScriptStart and replies with one "JSON "
// line. The readings in try blocks may fail on some PCs (no licensing
// service, no language list): they keep their defaults and the report goes on.

#include <string_view>

namespace bm::app {

inline constexpr std::string_view kFactsScript = R"ps(
$cv = Get-ItemProperty -Path 'HKLM:\SOFTWARE\Microsoft\Windows NT\CurrentVersion'
$cs = Get-CimInstance -ClassName Win32_ComputerSystem
$os = Get-CimInstance -ClassName Win32_OperatingSystem
$firmwareKey = $false
try {
  $key = (Get-CimInstance -ClassName SoftwareLicensingService).OA3xOriginalProductKey
  $firmwareKey = -not [string]::IsNullOrEmpty($key)
} catch {}
$language = ''
try { $language = [Globalization.CultureInfo]::GetCultureInfo([int]$os.OSLanguage).Name } catch {}
$inputLocale = ''
try { $inputLocale = [string]@((Get-WinUserLanguageList)[0].InputMethodTips)[0] } catch {}
$geoId = 0
try { $geoId = [int](Get-WinHomeLocation).GeoId } catch {}
$facts = [ordered]@{
  ProductName = [string]$cv.ProductName
  EditionID = [string]$cv.EditionID
  DisplayVersion = [string]$cv.DisplayVersion
  Build = [int]$cv.CurrentBuild
  Language = $language
  FirmwareKey = $firmwareKey
  Maker = [string]$cs.Manufacturer
  Model = [string]$cs.Model
  ComputerName = [string]$env:COMPUTERNAME
  TimeZone = (Get-TimeZone).Id
  Locale = (Get-Culture).Name
  InputLocale = $inputLocale
  GeoID = $geoId
}
Write-Output ('JSON ' + (ConvertTo-Json -InputObject $facts -Compress))
)ps";

}  // namespace bm::app
