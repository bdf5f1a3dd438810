#include "app/stick/restart.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <optional>

#include "app/program_log.h"
#include "app/stick/restart_script.h"
#include "base/endian.h"
#include "base/text.h"
#include "base/utf16.h"
#include "winsys/powershell.h"
#include "winsys/privilege.h"
#include "winsys/process.h"

namespace bm::app {

const Error ErrLegacyBIOS = Error::New("this PC started Windows in legacy BIOS mode");

namespace {

using namespace std::chrono_literals;

// The storage cmdlets answer in seconds; a hung one must not keep the PC
// from restarting.
constexpr auto kLayoutLimit = 60s;
constexpr auto kShutdownLimit = 30s;

constexpr uint8_t kMediaPath = 4, kHardDrive = 1, kFilePath = 4;
constexpr uint16_t kHardDriveNodeSize = 42;
constexpr uint8_t kEndNode[] = {0x7F, 0xFF, 0x04, 0x00};
constexpr uint32_t kLoadOptionActive = 1;
constexpr uint8_t kMBRFormat = 1, kMBRSignatureType = 1;

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.resize(out.size() + 2);
  le::Store<uint16_t>(out, out.size() - 2, v);
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  out.resize(out.size() + 4);
  le::Store<uint32_t>(out, out.size() - 4, v);
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
  out.resize(out.size() + 8);
  le::Store<uint64_t>(out, out.size() - 8, v);
}

// The stick's partition as the layout script prints it.
struct StickLayout {
  uint32_t signature = 0, partition = 0;
  uint64_t offset = 0, size = 0, sector = 0;
};

template <class T>
bool readNumber(std::string_view field, T& out) {
  if (field.empty()) return false;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
  return ec == std::errc() && end == field.data() + field.size();
}

// "stick <signature> <partition> <offset> <size> <sector size>", the numbers
// in decimal; nothing else may follow.
std::optional<StickLayout> readLayout(std::string_view line) {
  std::string_view rest = line.substr(std::string_view("stick ").size());
  std::vector<std::string_view> fields;
  while (!(rest = TrimSpace(rest)).empty()) {
    size_t end = rest.find_first_of(" \t");
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  StickLayout l;
  if (fields.size() != 5 || !readNumber(fields[0], l.signature) ||
      !readNumber(fields[1], l.partition) || !readNumber(fields[2], l.offset) ||
      !readNumber(fields[3], l.size) || !readNumber(fields[4], l.sector) || l.sector == 0)
    return std::nullopt;
  return l;
}

}  // namespace

std::vector<uint8_t> utf16z(std::string_view text) {
  std::string units = ToUTF16LE(text);
  std::vector<uint8_t> out(units.begin(), units.end());
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::vector<uint8_t> loadOption(std::string_view description, uint32_t partition,
                                uint64_t start_block, uint64_t block_count, uint32_t signature,
                                std::string_view path) {
  std::vector<uint8_t> nodes;
  nodes.push_back(kMediaPath);
  nodes.push_back(kHardDrive);
  put16(nodes, kHardDriveNodeSize);
  put32(nodes, partition);
  put64(nodes, start_block);
  put64(nodes, block_count);
  put32(nodes, signature);  // the MBR signature fills the first 4 of 16 bytes
  nodes.resize(nodes.size() + 12);
  nodes.push_back(kMBRFormat);
  nodes.push_back(kMBRSignatureType);

  std::vector<uint8_t> file = utf16z(path);
  nodes.push_back(kMediaPath);
  nodes.push_back(kFilePath);
  put16(nodes, static_cast<uint16_t>(4 + file.size()));
  nodes.insert(nodes.end(), file.begin(), file.end());
  nodes.insert(nodes.end(), std::begin(kEndNode), std::end(kEndNode));

  std::vector<uint8_t> out;
  put32(out, kLoadOptionActive);
  put16(out, static_cast<uint16_t>(nodes.size()));
  std::vector<uint8_t> text = utf16z(description);
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), nodes.begin(), nodes.end());
  return out;
}

Error bootNextStick(const Context& ctx) {
  auto [limited, cancel] = WithTimeout(ctx, kLayoutLimit);
  winsys::ScriptResult run = winsys::PowerShell(limited, kStickLayoutScript);
  cancel();
  if (run.error) return run.error;

  std::vector<std::string_view> sticks;
  for (std::string_view rest = run.output; !rest.empty();) {
    size_t end = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with("stick ")) sticks.push_back(line);
  }
  if (sticks.size() != 1) return Errorf("{} Brindlemoor sticks plugged in", sticks.size());
  auto layout = readLayout(sticks.front());
  if (!layout) return Errorf("reading the stick's layout: {}", Quote(sticks.front()));

  std::vector<uint8_t> option =
      loadOption(kStickBootDescription, layout->partition, layout->offset / layout->sector,
                 layout->size / layout->sector, layout->signature, kStickBootLoader);
  if (Error e = winsys::EnablePrivilege("SeSystemEnvironmentPrivilege")) return e;
  if (Error e = setEFIVar(fmt::format("Boot{:04X}", kStickBootNumber), option)) return e;
  std::vector<uint8_t> next;
  put16(next, kStickBootNumber);
  return setEFIVar("BootNext", next);
}

Error restartToStick() {
  // The agent's hook carries no context: the limits below bound the waits.
  const Context ctx = Context::Background();
  if (Error e = bootNextStick(ctx)) {
    programLog().Printf(
        "restart: starting from the stick next could not be set, restarting "
        "anyway: {}",
        e);
  } else {
    programLog().Print("restart: the PC starts from the stick next");
  }
  auto [limited, cancel] = WithTimeout(ctx, kShutdownLimit);
  winsys::RunResult r =
      winsys::Run(limited, winsys::HiddenCmd({.program = winsys::System32("shutdown.exe"),
                                              .args = {"/r", "/t", "5", "/d", "p:4:1", "/c",
                                                       "Brindlemoor: starting from the USB stick"},
                                              .extra_env = std::nullopt,
                                              .hidden = false}));
  cancel();
  if (!r.error) return {};
  // The tool says why it refused; its exit status alone would not.
  std::string said = Tail(r.out + r.err);
  if (said.empty()) return r.error;
  return Wrapf(r.error, "{}: {}", r.error, said);
}

}  // namespace bm::app
