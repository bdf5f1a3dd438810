// A stand-in for the imaging tool Marrowby, for the tests of the backup on
// the stick. Started as "marrowby capture-file PATH", it follows the script
// named by the environment variable BM_FAKE_MARROWBY, one command a line:
//
//   say TEXT     prints TEXT as one line on standard output, at once
//   err TEXT     prints TEXT as one line on standard error
//   sleep MS     waits MS milliseconds
//   wait FILE    waits until the file FILE (a host path) exists
//   image BYTES  writes a small valid image of a disk of BYTES bytes to PATH
//   damage AT    flips the bits of the image's byte at offset AT
//   die          ends the process as a kill from outside would
//   exit N       ends with exit status N
//
// In TEXT, {size} and {sha256} stand for the size and file checksum of the
// image last written, and {args} for the arguments joined by "|". Without
// the variable, with another command line or an unknown script command it
// prints an ERROR line as the real tool does and exits with status 1.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <csignal>
#endif

#include "base/context.h"
#include "base/crypto.h"
#include "base/text.h"
#include "mrby/line_protocol.h"
#include "mrby/writer.h"
#include "winsys/file.h"

namespace {

// A line as the script gives it, which need not be one the tool would say.
void line(FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct Made {
  std::string size = "0", sha256;
};

// A disk of the given size: a text-like first MiB, zeros after it.
bm::Error makeImage(const std::string& path, int64_t bytes, Made& made) {
  std::string out;
  bm::mrby::ImageWriter w(bm::mrby::CollectInto(out));
  if (bm::Error e = w.Begin(2, R"({"kind":"full","disk":{"size":)" + std::to_string(bytes) + "}}"))
    return e;
  constexpr int64_t kChunk = 1 << 20;
  for (int64_t at = 0; at < bytes; at += kChunk) {
    int64_t n = std::min(kChunk, bytes - at);
    std::vector<uint8_t> data(static_cast<size_t>(n), 0);
    if (at == 0)
      for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>("marrowby "[i % 9]);
    if (bm::Error e = w.Manifest(bm::mrby::Pieces(at, data))) return e;
    if (bm::Error e = w.Data(at, data)) return e;
  }
  if (bm::Error e = w.Finish()) return e;
  auto file = bm::winsys::File::Create(path);
  if (!file) return file.error();
  if (bm::Error e = file->Write(out)) return e;
  if (bm::Error e = file->Close()) return e;
  made.size = std::to_string(out.size());
  made.sha256 = bm::crypto::Hex(w.FileChecksum());
  return {};
}

bm::Error damage(const std::string& path, int64_t at) {
  auto bytes = bm::winsys::ReadWholeFile(path);
  if (!bytes) return bytes.error();
  if (at < 0 || at >= static_cast<int64_t>(bytes->size())) return bm::Error::New("no such byte");
  (*bytes)[static_cast<size_t>(at)] ^= 0xff;
  auto file = bm::winsys::File::Create(path);
  if (!file) return file.error();
  if (bm::Error e = file->Write(*bytes)) return e;
  return file->Close();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* script_path = std::getenv("BM_FAKE_MARROWBY");
  bm::mrby::LineWriter report(stdout);
  if (args.size() != 2 || args[0] != bm::mrby::kCaptureCommand || !script_path) {
    report.Fail(bm::Errorf("marrowby (fake): usage: marrowby {} PATH", bm::mrby::kCaptureCommand));
    return 1;
  }
  // The file functions find a Windows path in the simulated PC themselves,
  // and keep its volume's rules.
  const std::string& image = args[1];
  auto script = bm::winsys::ReadWholeFile(script_path);
  if (!script) {
    report.Fail(bm::Errorf("marrowby (fake): {}", script.error().text()));
    return 1;
  }
  Made made;
  std::string joined = args[0] + "|" + args[1];
  for (std::string_view rest = *script; !rest.empty();) {
    size_t lf = rest.find('\n');
    std::string_view cmd = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    size_t space = cmd.find(' ');
    std::string_view verb = cmd.substr(0, space);
    std::string arg(space == std::string_view::npos ? std::string_view() : cmd.substr(space + 1));
    arg = replaceAll(replaceAll(replaceAll(arg, "{size}", made.size), "{sha256}", made.sha256),
                     "{args}", joined);
    if (verb == "say") {
      line(stdout, arg);
    } else if (verb == "err") {
      line(stderr, arg);
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(arg.c_str())));
    } else if (verb == "wait") {
      while (!bm::winsys::FileExists(arg))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (verb == "image") {
      if (bm::Error e = makeImage(image, std::atoll(arg.c_str()), made)) {
        report.Fail(e);
        return 1;
      }
    } else if (verb == "damage") {
      if (bm::Error e = damage(image, std::atoll(arg.c_str()))) {
        report.Fail(e);
        return 1;
      }
    } else if (verb == "die") {
#ifdef _WIN32
      std::abort();
#else
      std::raise(SIGKILL);
#endif
    } else if (verb == "exit") {
      return std::atoi(arg.c_str());
    } else if (!verb.empty()) {
      report.Fail(bm::Errorf("marrowby (fake): unknown script command {}", verb));
      return 1;
    }
  }
  return 0;
}
