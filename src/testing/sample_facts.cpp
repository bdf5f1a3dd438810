#include "testing/sample_facts.h"

#include <string>

namespace bm::testing {

uploadapi::BMFacts SampleFacts() {
  uploadapi::BMFacts f;
  f.ProductName = "Windows 11 Pro";
  f.EditionID = "Professional";
  f.DisplayVersion = "24H2";
  f.Build = 26100;
  f.Language = "de-DE";
  f.Locale = "de-DE";
  f.InputLocale = "0407:00000407";
  f.TimeZone = "W. Europe Standard Time";
  f.Maker = "Fabrikam";
  f.Model = "Notebook 14";
  f.ComputerName = "KITCHEN-PC";
  f.Disk = {"Contoso NVMe 512", "SER-123", 512110190592, "NVMe", 200000000000};
  f.Machine = {"4C4C4544-0042-3510-8052-B3C04F4E3732", "MACH-77"};
  f.Wifi = uploadapi::BMWifi{"Home & Garden", true};
  uploadapi::BMISO iso;
  iso.Name = "Win11_24H2_German_x64.iso";
  iso.Size = 5819484160;
  iso.SHA256 = std::string(64, 'a');
  iso.Language = "de-DE";
  iso.Arch = "amd64";
  iso.Build = "26100";
  iso.Editions = {{1, "Core", "Windows 11 Home"}, {6, "Professional", "Windows 11 Pro"}};
  uploadapi::BMISO broken;
  broken.Name = "broken.iso";
  broken.Size = 100;
  broken.SHA256 = std::string(64, 'b');
  broken.Error = "not a Windows installation ISO";
  f.ISOs = {iso, broken};
  return f;
}

}  // namespace bm::testing
