#pragma once
// The steps of the USB stick test that only the test command itself and its
// tests use: its host, the report's pieces, the file tests and the raw disk.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/stick/capacity_check.h"
#include "app/usbtest/stick_check.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "windisk/windisk.h"

namespace bm::app {

// What the command reads and writes around it: the real console, folders and
// clock in the program, a test's own in tests.
struct UsbTestHost {
  std::function<void(std::string_view)> console;  // the console stream
  // One line typed into CONIN$; none when it cannot be opened.
  std::function<std::optional<std::string>()> readLine;
  std::string programFolder;  // the report goes here first,
  std::string tempFolder;     // and here when the program's folder refuses it
  std::string stickTest;      // the stick-test build switch
  Clock* clock = nullptr;
  // The local zone's abbreviation at an instant ("CET").
  std::function<std::string(const Time&)> zone;
};

// The host of the program: the platform's console, the program file's folder
// and the user's temporary folder.
UsbTestHost usbTestHost();

// The platform's part of the host, the console of the test's dialogue: on
// Windows the console of the parent process or a new one, CONOUT$ (else the
// standard output) and CONIN$; in the Linux build the terminal.
UsbTestHost consoleHost();

// The command with the words after "usbtest", on host; the process exit code
// (0 or 1).
int usbTest(const std::vector<std::string>& words, const UsbTestHost& host);

// A file of size random bytes at path, written 4 MB at a time.
Error randomFile(const std::string& path, int64_t size);

// "Thu, 17 Dec 2026 04:33:17 CET": the time as shown, with the zone's name.
std::string rfc1123(const Time& t, std::string_view zone);

// The disk number the command-line words ask to erase ("erase 3", "-erase=3",
// "/ERASE:3"), or none.
std::optional<int> requestedDisk(const std::vector<std::string>& words);

// The outcome of one raw transfer test; speeds in MB/s of 2^20 bytes.
struct rawResult {
  double mbps = 0;               // the whole test's speed (0 when it failed)
  std::vector<double> segments;  // each complete 128 MB stretch, in order
  Error err;

  // "failed: <error>", or "12.3 MB/s (per 128 MB: 12 13)".
  std::string String() const;
};

// The spans of the raw tests and the size of the copy test for a disk of
// size bytes: a quarter of it, at most 256 MB (reads) or 512 MB (writes and
// copies), the raw spans rounded down to a multiple of 16 MB.
int64_t readSpan(int64_t disk_size);
int64_t writeSpan(int64_t disk_size);
int64_t copySize(int64_t disk_size);

// The verdict line for the two read tests: the faster one counts, and a
// failed test counts as 0.
std::string readVerdict(const rawResult& a, const rawResult& b);

// Access rights and share modes of an opened disk, as Windows numbers them.
using windisk::kGenericRead;
using windisk::kGenericWrite;
inline constexpr uint32_t kShareRead = 0x1;
inline constexpr uint32_t kShareWrite = 0x2;

// A whole disk opened for the raw tests: synchronous transfers at an offset,
// past the system's cache, from memory aligned to 4096 bytes.
using TestDisk = SectorDisk;

// \\.\PhysicalDrive<number> with the given access and share mode, for
// exact transfers (winsys::ExactDisk); the Linux build opens the simulated
// PC's disks/<number>/data.
Result<std::unique_ptr<TestDisk>> openDisk(int number, uint32_t access, uint32_t share);

// Moves span bytes from start on in pieces of piece bytes, timing the whole
// and each 128 MB stretch on clock; a write test flushes the disk at the end.
rawResult rawTest(TestDisk& disk, bool write, int64_t start, int64_t span, int64_t piece,
                  Clock& clock = SystemClock());

}  // namespace bm::app
