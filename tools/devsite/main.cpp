// devsite [--port N] [--state DIR] [--releases DIR]: the local website, for
// trying the program on a PC or a simulated one. Serves until SIGINT or
// SIGTERM.

#include <fmt/format.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "server.h"

namespace {

constexpr std::string_view kUsage =
    "usage: devsite [--port N] [--state DIR] [--releases DIR] [--cert FILE --key FILE]\n";

bool ParsePort(std::string_view text, int& port) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port >= 0 && port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  bm::devsite::Options options;
  options.port = 8443;
  // The certificate made at build time, beside the build's other outputs.
  options.cert_file = BM_DEVSITE_CERT_DIR "/cert.pem";
  options.key_file = BM_DEVSITE_CERT_DIR "/key.pem";
  for (int i = 1; i < argc; i++) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value && ParsePort(argv[i + 1], options.port)) {
      i++;
    } else if (arg == "--state" && has_value) {
      options.state_dir = argv[++i];
    } else if (arg == "--releases" && has_value) {
      // A folder that scripts/sign-release wrote.
      options.releases_dir = argv[++i];
    } else if (arg == "--cert" && has_value) {
      options.cert_file = argv[++i];
    } else if (arg == "--key" && has_value) {
      options.key_file = argv[++i];
    } else {
      fmt::print(stderr, "{}", kUsage);
      return 2;
    }
  }

  // The signals are taken by sigwait below, not by whichever thread they hit;
  // the server's threads inherit the mask.
  // A shell starts background programs with SIGINT ignored, and an ignored
  // signal never reaches sigwait.
  signal(SIGINT, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto site = bm::devsite::Site::Start(options);
  if (!site) {
    fmt::print(stderr, "devsite: {}\n", site.error());
    return 1;
  }
  fmt::print("devsite: {} (pin {})\n", (*site)->URL(), (*site)->Pin());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*site)->Stop();
  fmt::print("devsite: stopped\n");
  return 0;
}
