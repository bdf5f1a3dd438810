// marrowby: images the disk that holds this PC's Windows into one .mrby file,
// telling its progress on standard output line by line.

#include <fmt/format.h>

#include <cstdio>

#include "marrowby/args.h"
#include "marrowby/capture.h"
#include "mrby/line_protocol.h"
#include "winsys/args.h"
#include "winsys/interrupt.h"

int main(int argc, char** argv) {
  using namespace bm::marrowby;
  const auto words = bm::winsys::programArgs(argc, argv);
  auto path = ParseArgs(words);
  if (!path) {
    fmt::print(stderr, "marrowby: {}\n{}", path.error(), Usage());
    return 2;
  }
  bm::mrby::LineWriter report(stdout);
  auto [ctx, cancel] = bm::WithCancel(bm::Context::Background());
  bm::Result<bm::mrby::CaptureResult> res = bm::Error::New("the capture did not run");
  bool interrupted = false;
  {
    bm::winsys::CancelOnInterrupt interrupt(cancel);
    res = CaptureSystemDisk(ctx, *path, report);
    interrupted = interrupt.Interrupted();
  }
  if (!res) {
    if (interrupted && res.error().Is(bm::Canceled))
      report.Fail(bm::Error::New("the capture was interrupted"));
    else
      report.Fail(res.error());
    return 1;
  }
  report.Ok(res->Size, res->SHA256);
  return 0;
}
