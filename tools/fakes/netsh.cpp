// A stand-in for netsh.exe that knows the two wireless commands the program
// runs, answered from the "wlan" record of the simulated PC's machine.json:
//
//   netsh wlan show interfaces
//   netsh wlan export profile key=clear folder=<folder>
//
// Anything else fails with exit code 1, as does everything while the wireless
// service is stopped.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "base/text.h"
#include "base/winpath.h"
#include "winsys/file.h"
#include "winsys/sim/sim.h"

namespace {

namespace sim = bm::winsys::sim;

void write(FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// Words of a netsh command compare without regard to case.
bool wordsAre(const std::vector<std::string_view>& args, std::vector<std::string_view> words) {
  // Makes the match cover the whole command, so extra words are refused, and keeps args[i] in
  // range below.
  if (args.size() != words.size()) return false;
  for (size_t i = 0; i < words.size(); i++)
    if (!bm::EqualFold(args[i], words[i])) return false;
  return true;
}

// Formats one "label : value" row. The label is indented by 4 and padded to 27 columns: "Name"
// takes 8 and gets 19 blanks. The max matters for labels over 23 characters, which resize would
// otherwise cut short.
std::string field(std::string_view key, std::string_view value) {
  std::string line = "    " + std::string(key);
  line.resize(std::max<size_t>(line.size(), 27), ' ');
  return line + ": " + std::string(value) + "\r\n";
}

// Only the name, state, SSID and BSSID come from machine.json; the other values are fixed text.
// Having no interface is still a success with exit code 0.
int showInterfaces(const sim::WLANService& wlan) {
  if (wlan.Interfaces.empty()) {
    write(stdout, "There is no wireless interface on the system.\r\n");
    return 0;
  }
  size_t n = wlan.Interfaces.size();
  std::string out = "\r\nThere " + std::string(n == 1 ? "is " : "are ") + std::to_string(n) +
                    (n == 1 ? " interface" : " interfaces") + " on the system: \r\n\r\n";
  for (size_t i = 0; i < n; i++) {
    const sim::WLANInterface& ifc = wlan.Interfaces[i];
    out += field("Name", ifc.Name);
    out += field("Description", "Intel(R) Wi-Fi 6 AX201 160MHz");
    // The remainder keeps this to one digit, so the GUID and the address below keep their length.
    // An eleventh interface (i = 10) repeats the values of the first.
    out += field("GUID", "3f0e6c2a-5b1d-4c8e-9a7f-00000000000" + std::to_string(i % 10));
    out += field("Physical address", "8c:c6:81:5e:20:0" + std::to_string(i % 10));
    out += field("Interface type", "Primary");
    out += field("State", ifc.State);
    // The comparison is exact: any other spelling or state gets the radio rows instead, without an
    // SSID or a profile.
    if (ifc.State == "connected") {
      out += field("SSID", ifc.SSID);
      out += field("AP BSSID", ifc.BSSID);
      out += field("Band", "5 GHz");
      out += field("Channel", "36");
      out += field("Network type", "Infrastructure");
      out += field("Radio type", "802.11ax");
      out += field("Authentication", "WPA2-Personal");
      out += field("Cipher", "CCMP");
      out += field("Connection mode", "Auto Connect");
      out += field("Receive rate (Mbps)", "1201");
      out += field("Transmit rate (Mbps)", "1201");
      out += field("Signal", "96%");
      out += field("Profile", ifc.SSID);
    } else {
      out += field("Radio status", "Hardware On");
      // A second value for "Radio status". It has no label or colon, so it is written without
      // field.
      out += "                             Software On\r\n";
    }
    out += "\r\n";
  }
  out += field("Hosted network status", "Not available") + "\r\n";
  write(stdout, out);
  return 0;
}

// Stops at the first profile that cannot be saved and returns 1; files written before it stay in
// the folder.
int exportProfiles(const sim::WLANService& wlan, std::string_view folder) {
  // The delay comes from machine.json and passes before the first file appears, which lets a
  // simulated PC have a slow export.
  std::this_thread::sleep_for(std::chrono::seconds(wlan.ExportSeconds));
  for (const sim::WLANProfile& p : wlan.Profiles) {
    std::string path = bm::winpath::Join(folder, p.File);
    auto file = bm::winsys::File::Create(path);
    // err holds the first failure of create, write and close. Close is checked as well, so the
    // success line below is printed only once the file has been closed without error.
    bm::Error err = file ? file->Write(p.XML) : file.error();
    if (!err && file) err = file->Close();
    if (err) {
      write(stdout, err.text() + "\r\n");
      return 1;
    }
    std::string_view name = p.File;
    // "Home.xml" is reported as "Home". The test is case-sensitive, so "Home.XML" keeps its
    // ending.
    if (name.ends_with(".xml")) name.remove_suffix(4);
    write(stdout, "Interface profile \"" + std::string(name) + "\" is saved in file \"" + path +
                      "\" successfully.\r\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The replies already end lines with "\r\n"; text mode would turn that into "\r\r\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // Read before the command is looked at, so an unreadable machine.json fails every command, on
  // standard error. machine must outlive wlan, which refers into it.
  auto machine = sim::Read<sim::Machine>("machine.json");
  if (!machine) {
    write(stderr, "netsh (fake): machine.json: " + machine.error().text() + "\r\n");
    return 1;
  }
  const sim::WLANService& wlan = machine->WLAN;
  bool show = wordsAre(args, {"wlan", "show", "interfaces"});
  // The size test has to come first: it makes begin() + 4 valid.
  bool exporting =
      args.size() == 5 && wordsAre(std::vector<std::string_view>(args.begin(), args.begin() + 4),
                                   {"wlan", "export", "profile", "key=clear"});
  std::string_view folder = exporting ? args[4] : std::string_view();
  // "folder=" is 7 characters and something must follow it: "folder=C:\out" passes, a bare
  // "folder=" is treated as an unknown command.
  if (exporting && !(folder.size() > 7 && bm::EqualFold(folder.substr(0, 7), "folder=")))
    exporting = false;
  if (!show && !exporting) {
    std::string line;
    for (std::string_view a : args) line += (line.empty() ? "" : " ") + std::string(a);
    write(stdout, "The following command was not found: " + line + ".\r\n");
    return 1;
  }
  // Checked after the command itself, so an unknown command gets the "not found" reply even while
  // the service is stopped.
  if (!wlan.Running) {
    write(stdout, "The Wireless AutoConfig Service (wlansvc) is not running.\r\n");
    return 1;
  }
  // substr(7) is evaluated only when exporting. For the show command folder is empty, and the call
  // would throw.
  return show ? showInterfaces(wlan) : exportProfiles(wlan, folder.substr(7));
}
