#include "app/usbtest/stick_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "app/desktop.h"
#include "app/device_info.h"
#include "app/paths.h"
#include "app/start.h"
#include "app/stick/copy_iso.h"
#include "app/stick/format_stick.h"
#include "app/stick/removed_at_end.h"
#include "app/usbtest/stick_check_internal.h"
#include "app/usbtest/stick_check_script.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/winpath.h"
#include "usbstick/size_text.h"
#include "usbstick/stick.h"
#include "windisk/windisk.h"
#include "winsys/copy.h"
#include "winsys/file.h"
#include "winsys/folders.h"
#include "winsys/pending_file.h"
#include "winsys/powershell.h"
#include "winsys/process.h"
#include "winsys/raw_disk.h"
#include "winsys/smbios.h"
#include "winsys/zone_name.h"

namespace bm::app {

namespace {

constexpr int64_t kMB = 1048576;
constexpr int64_t kStretch = 128 * kMB;  // the raw tests time each stretch of this size
constexpr int64_t kRound = 16 * kMB;
constexpr size_t kAlign = 4096;  // unbuffered transfers need memory aligned to this
// Below this read speed the stick cannot be on a USB 3 link.
constexpr double kUSB3Reads = 45;
constexpr const char* kTestFile = "bm-usbtest.bin";
constexpr int64_t kFilePiece = 4 * kMB;

std::optional<int> wholeNumber(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A quarter of the disk, at most limit bytes.
int64_t quarter(int64_t disk_size, int64_t limit) { return std::min(disk_size / 4, limit); }

// The report printer: each line to the console stream and, when it opened,
// to the report file, ending in a line feed.
class Report {
 public:
  Report(const UsbTestHost& host, const Time& now) : host_(host) {
    const Time::CivilTime c = now.Civil();
    const std::string name = fmt::format("usbtest-{:04}{:02}{:02}-{:02}{:02}{:02}.txt", c.year,
                                         c.month, c.day, c.hour, c.minute, c.second);
    for (const std::string& folder : {host.programFolder, host.tempFolder}) {
      if (folder.empty()) continue;
      std::string path = winpath::Join(folder, name);
      if (auto f = winsys::File::Create(path)) {
        file_ = std::move(*f);
        path_ = std::move(path);
        return;
      }
    }
  }

  void line(std::string_view text) {
    std::string out = std::string(text) + "\n";
    host_.console(out);
    // A report file that stops taking lines still leaves them on the console.
    if (!path_.empty()) (void)file_.Write(out);
  }

  // The closing step: where the report went, then a wait for Enter.
  void close() {
    if (!path_.empty()) line("\nReport saved: " + path_);
    host_.console("Press Enter to close.\n");
    // What is typed only ends the wait; CONIN$ that does not open waits for nothing.
    (void)host_.readLine();
    if (!path_.empty()) (void)file_.Close();  // every line was written already
  }

 private:
  const UsbTestHost& host_;
  winsys::File file_;
  std::string path_;
};

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Windows' own view of the disk; its failure only shows in the report.
void windowsView(Report& report, int disk) {
  auto run = winsys::PowerShell(Context::Background(), kDiskViewScript,
                                std::vector<std::string>{"BM_DISK=" + std::to_string(disk)});
  std::string failed = run.error ? "\n(" + run.error.text() + ")" : "";
  report.line("\n--- Windows' view ---\n" + std::string(TrimSpace(run.output)) + failed);
}

// The two read tests; false when the disk cannot be opened.
bool rawReads(Report& report, const usbstick::Disk& disk, Clock& clock) {
  report.line("\n--- Raw reads (the stick as it is) ---");
  auto handle = openDisk(disk.Number, kGenericRead, kShareRead | kShareWrite);
  if (!handle) {
    report.line(fmt::format("opening disk {}: {}", disk.Number, handle.error()));
    return false;
  }
  const int64_t span = readSpan(disk.Size);
  rawResult results[2];
  const int64_t pieces[2] = {kMB, 8 * kMB};
  for (int i = 0; i < 2; i++) {
    results[i] = rawTest(**handle, false, i * span, span, pieces[i], clock);
    report.line(fmt::format("read {} in {} pieces: {}", usbstick::Human(span),
                            usbstick::Human(pieces[i]), results[i].String()));
  }
  handle->reset();
  report.line(readVerdict(results[0], results[1]));
  return true;
}

// Seconds between two instants.
double seconds(const Time& from, const Time& to) {
  return std::chrono::duration<double>(to.Sub(from)).count();
}

// A sentence of an error's text: capital first letter, full stop.
std::string sentence(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text + ".";
}

// The capacity check on the wiped stick; false when the stick does not keep
// what is written to it or the check could not run.
bool capacity(Report& report, TestDisk& handle, const usbstick::Disk& disk, Clock& clock) {
  const Time began = clock.Now();
  auto checked = checkCapacity(Context::Background(), handle, disk.Size, disk.SectorSize);
  if (!checked) {
    report.line(fmt::format("capacity check: {}", checked.error()));
    return false;
  }
  report.line(
      fmt::format("capacity: {} marked stretches across {} written and read back in {:.1f} s",
                  checked->stretches, usbstick::Human(disk.Size), seconds(began, clock.Now())));
  if (!checked->sound) {
    report.line("\n" + sentence(capacityLie(*checked, disk.Size)));
    return false;
  }
  report.line(
      fmt::format("=> Capacity checked: the stick keeps what is written across all of its {}.",
                  usbstick::Human(disk.Size)));
  return true;
}

// Why disk number tested.Number is no longer to be written, or nothing: its
// number was read before waits of no bound (Windows' view, the reads, the
// question), during which the stick may have been pulled out and another USB
// disk given its number. Only the same stick, by the fingerprint that the
// stick job finds its stick by, at the same number, is written to.
std::optional<std::string> notTheStickRead(const usbstick::Disk& tested) {
  const usbstick::Disk* at_number = nullptr;
  const usbstick::Disk* same = nullptr;
  const std::vector<usbstick::Disk> now = windisk::USBDisks(0, {dataDir()});
  for (const usbstick::Disk& d : now) {
    if (d.Number == tested.Number) at_number = &d;
    if (d.ID == tested.ID && !same) same = &d;
  }
  if (at_number && at_number->ID == tested.ID) {
    if (!at_number->Refused.empty()) return at_number->Refused;
    return std::nullopt;
  }
  if (same)
    return fmt::format("the stick that was read is disk {} now: run the test again with its number",
                       same->Number);
  if (at_number)
    return fmt::format("disk {} is now another disk ({}, serial {}), not the stick that was read",
                       tested.Number, usbstick::Describe(*at_number), Quote(at_number->Serial));
  return fmt::format("the stick that was read (disk {}) is not plugged in any more", tested.Number);
}

// Whether the disk may still be written, said in the report when not.
bool stillTheStickRead(Report& report, const usbstick::Disk& disk) {
  auto why = notTheStickRead(disk);
  if (why) report.line("\nNot writing: " + *why);
  return !why;
}

// The wipe, the capacity check and the three write tests; false when they
// could not run or the stick is not to be used.
bool rawWrites(Report& report, const usbstick::Disk& disk, Clock& clock) {
  if (!disk.Refused.empty()) {
    report.line("\nNot writing: " + disk.Refused);
    return false;
  }
  if (!stillTheStickRead(report, disk)) return false;
  report.line("\n--- Raw writes (Marrowby writes 1 MB pieces this way) ---");
  DiskpartRun clean =
      runDiskpart(Context::Background(), "diskpart-test.txt", cleanScript(disk.Number));
  if (clean.error) {
    report.line(fmt::format("diskpart clean: {}: {}", clean.error, Tail(clean.output)));
    return false;
  }
  // Asked again before the raw writes, which open the disk by its number:
  // diskpart may take its time. (Once the disk is held without sharing, it
  // can no longer be listed.)
  if (!stillTheStickRead(report, disk)) return false;
  auto handle = openWipedDisk(Context::Background(), disk.Number, clock);
  if (!handle) {
    report.line(fmt::format("opening disk {} for writing: {}", disk.Number, handle.error()));
    return false;
  }
  // Before the stick's speed, whether it keeps what is written at all.
  if (!capacity(report, **handle, disk, clock)) return false;
  const int64_t span = writeSpan(disk.Size);
  const int64_t pieces[3] = {kMB, 4 * kMB, 16 * kMB};
  for (int k = 0; k < 3; k++) {
    rawResult r = rawTest(**handle, true, 64 * kMB + k * span, span, pieces[k], clock);
    report.line(fmt::format("write {} in {} pieces: {}", usbstick::Human(span),
                            usbstick::Human(pieces[k]), r.String()));
  }
  return true;
}

// The stick formatted FAT32 and the test file copied onto it the three ways;
// false when the stick or the test file could not be made ready.
bool fileCopies(Report& report, const usbstick::Disk& disk, const UsbTestHost& host) {
  Clock& clock = *host.clock;
  report.line("\n--- FAT32 file copies (Brindlemoor copies the ISO's files this way) ---");
  auto volumes = formatStick(Context::Background(), disk.ID, 0, false, clock);
  if (!volumes) {
    report.line(fmt::format("formatting: {}", volumes.error()));
    return false;
  }
  report.line("formatted FAT32 at " + volumes->fat32);

  const int64_t size = copySize(disk.Size);
  const std::string source = winpath::Join(host.tempFolder, kTestFile);
  Time began = clock.Now();
  Error made = randomFile(source, size);
  RemovedAtEnd remove_source(source);
  if (made) {
    report.line(fmt::format("making a test file on this PC: {}", made));
    return false;
  }
  report.line(fmt::format("test file of {} made on this PC's disk at {:.0f} MB/s",
                          usbstick::Human(size), Speed(size, clock.Now().Sub(began))));

  const std::string copy = winpath::Join(volumes->fat32, kTestFile);
  std::vector<char> buffer(4 * kMB);
  struct Way {
    const char* name;
    std::function<Error()> copy;
  };
  const Way ways[] = {
      {"as today (4 MB writes)",
       [&] { return copyFile(Context::Background(), source, copy, buffer, [](int64_t) {}); }},
      {"space reserved first", [&] { return winsys::CopyReserved(source, copy, size); }},
      {"Windows' CopyFileEx, unbuffered", [&] { return winsys::CopyUnbuffered(source, copy); }},
  };
  for (const Way& way : ways) {
    // Each way starts from no copy; a missing one is what is wanted.
    (void)winsys::RemoveFile(copy);
    Time start = clock.Now();
    Error failed = way.copy();
    Time copied = clock.Now();
    // The flush only measures what was left in the cache: its failure
    // changes nothing about the copy.
    (void)winsys::FlushFile(copy);
    Time flushed = clock.Now();
    if (failed) {
      report.line(fmt::format("{}: {}", way.name, failed));
      continue;
    }
    report.line(fmt::format("{}: {:.1f} MB/s ({:.1f} s, then {:.1f} s to flush)", way.name,
                            Speed(size, flushed.Sub(start)), seconds(start, copied),
                            seconds(copied, flushed)));
  }
  // The stick is left empty; a copy that will not go stays for the user to see.
  (void)winsys::RemoveFile(copy);
  return true;
}

int run(const std::vector<std::string>& words, const UsbTestHost& host, Report& report,
        const Time& now) {
  report.line(
      fmt::format("Brindlemoor {} USB test, {}", kClientVersion, rfc1123(now, host.zone(now))));
  report.line("PC: " + winsys::SMBIOSSystem().Hardware());
  if (!processElevated()) {
    report.line("Run it as administrator.");
    return 1;
  }
  report.line("Command: usbtest " + joined(words));
  std::optional<int> requested = requestedDisk(words);

  std::vector<usbstick::Disk> disks = windisk::USBDisks(0, {dataDir()});
  if (disks.empty()) {
    report.line("No USB disk is plugged in.");
    return 1;
  }
  const usbstick::Disk* chosen = nullptr;
  for (const auto& d : disks) {
    report.line(fmt::format("USB disk {}: {}, serial {}, {}-byte sectors{}", d.Number,
                            usbstick::Describe(d), Quote(d.Serial), d.SectorSize,
                            d.Refused.empty() ? "" : ", can't be used: " + d.Refused));
    if (requested && d.Number == *requested) chosen = &d;
  }
  if (!requested && disks.size() == 1) chosen = &disks.front();
  if (!chosen) {
    report.line("Name the disk: brindlemoor.exe usbtest erase <number>");
    return 1;
  }
  const usbstick::Disk& disk = *chosen;

  windowsView(report, disk.Number);
  if (!rawReads(report, disk, *host.clock)) return 1;

  if (!host.stickTest.empty() && !requested) {
    host.console(fmt::format(
        "\nThe write tests ERASE the stick. Type {} and press Enter to run them, or just press "
        "Enter to stop: ",
        disk.Number));
    if (auto answer = host.readLine()) requested = wholeNumber(TrimSpace(*answer));
    report.line(fmt::format("Answer: erase {}", requested.value_or(-1)));
  }
  if (requested != disk.Number) {
    report.line(
        "\nThe stick's capacity is not checked: that check writes across the whole stick, so it "
        "needs the erase word too.");
    report.line(
        fmt::format("\nWrite tests erase the stick. To run them: brindlemoor.exe usbtest erase {}",
                    disk.Number));
    return 0;
  }
  if (!rawWrites(report, disk, *host.clock)) return 1;
  if (!fileCopies(report, disk, host)) return 1;
  report.line(fmt::format("\nThe stick is left empty, formatted FAT32 (label {}).", kStickLabel));
  return 0;
}

}  // namespace

std::string rfc1123(const Time& t, std::string_view zone) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Time::CivilTime c = t.Civil();
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}", kDays[c.weekday], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second, zone);
}

Error randomFile(const std::string& path, int64_t size) {
  auto file = winsys::File::Create(path);
  if (!file) return file.error();
  std::vector<uint8_t> block(static_cast<size_t>(kFilePiece));
  if (Error e = crypto::RandomBytes(block)) return e;
  for (int64_t done = 0; done < size;) {
    const auto n = static_cast<size_t>(std::min(kFilePiece, size - done));
    if (Error e = file->Write(std::string_view(reinterpret_cast<const char*>(block.data()), n)))
      return e;  // the file closes as it goes
    done += static_cast<int64_t>(n);
  }
  return file->Close();
}

UsbTestHost usbTestHost() {
  UsbTestHost host = consoleHost();
  if (auto program = windisk::DefaultSystem().ProgramPath())
    host.programFolder = winpath::Join(*program, "..");
  host.tempFolder = winsys::TempFolder();
  host.stickTest = stickTestSwitch();
  host.clock = &SystemClock();
  host.zone = winsys::ZoneName;
  return host;
}

int usbTest(const std::vector<std::string>& words, const UsbTestHost& host) {
  const Time now = host.clock->Now();
  Report report(host, now);
  int code = run(words, host, report, now);
  report.close();
  return code;
}

int usbTest(const std::vector<std::string>& words) { return usbTest(words, usbTestHost()); }

std::optional<int> requestedDisk(const std::vector<std::string>& words) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : ToLower(joined(words)) + " ") {
    if (c == ' ' || c == '-' || c == '/' || c == ':' || c == '=') {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (pieces.size() != 2 || pieces[0] != "erase") return std::nullopt;
  return wholeNumber(pieces[1]);
}

std::string rawResult::String() const {
  if (err) return "failed: " + err.text();
  std::string per;
  for (double s : segments) per += (per.empty() ? "" : " ") + fmt::format("{:.0f}", s);
  return fmt::format("{:.1f} MB/s (per 128 MB: {})", mbps, per);
}

int64_t readSpan(int64_t disk_size) { return quarter(disk_size, 256 * kMB) / kRound * kRound; }
int64_t writeSpan(int64_t disk_size) { return quarter(disk_size, 512 * kMB) / kRound * kRound; }
int64_t copySize(int64_t disk_size) { return quarter(disk_size, 512 * kMB); }

std::string readVerdict(const rawResult& a, const rawResult& b) {
  auto speed = [](const rawResult& r) { return r.err ? 0.0 : r.mbps; };
  if (std::max(speed(a), speed(b)) < kUSB3Reads)
    return "=> Reads under 45 MB/s: the stick is probably linked at USB 2 speed (port, cable, "
           "hub, or the stick itself).";
  return "=> Reads over 45 MB/s: the stick is linked at USB 3 speed.";
}

Result<std::unique_ptr<TestDisk>> openDisk(int number, uint32_t access, uint32_t share) {
  return openSectorDisk(number, {.write = (access & kGenericWrite) != 0,
                                 .share_read = (share & kShareRead) != 0,
                                 .share_write = (share & kShareWrite) != 0});
}

rawResult rawTest(TestDisk& disk, bool write, int64_t start, int64_t span, int64_t piece,
                  Clock& clock) {
  rawResult r;
  const auto size = static_cast<size_t>(piece);
  std::vector<uint8_t> memory(size + kAlign);
  auto at = reinterpret_cast<uintptr_t>(memory.data());
  std::span<uint8_t> window(memory.data() + (kAlign - at % kAlign) % kAlign, size);
  if (Error e = crypto::RandomBytes(window)) {
    r.err = e;
    return r;
  }
  const Time began = clock.Now();
  Time stretch = began;
  for (int64_t offset = 0; offset < span; offset += piece) {
    auto moved = disk.Transfer(write, window, start + offset);
    if (!moved) {
      r.err = moved.error();
      return r;
    }
    if (*moved < size) {
      r.err = Errorf("short transfer at {}", usbstick::Human(start + offset));
      return r;
    }
    if ((offset + piece) % kStretch == 0) {
      Time now = clock.Now();
      r.segments.push_back(Speed(kStretch, now.Sub(stretch)));
      stretch = now;
    }
  }
  if (write) {
    if (Error e = disk.Flush()) {
      r.err = e;
      return r;
    }
  }
  r.mbps = Speed(span, clock.Now().Sub(began));
  return r;
}

}  // namespace bm::app
