// The stick's copies as whole processes, for the benchmark (bench/stick):
//   stick_copy checked ISO SHA256   the checked private copy in the data folder
//   stick_copy tree SOURCE STICK    every file of an image tree onto a stick folder

#include <cstdio>
#include <string>

#include "app/stick/copy_iso.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: stick_copy checked ISO SHA256 | stick_copy tree SOURCE STICK\n");
    return 2;
  }
  std::string mode = argv[1];
  bm::Context ctx = bm::Context::Background();
  if (mode == "checked") {
    auto copy = bm::app::copyISOChecked(ctx, argv[2], argv[3]);
    if (!copy) {
      std::fprintf(stderr, "stick_copy: %s\n", copy.error().text().c_str());
      return 1;
    }
    std::printf("%s\n", copy->c_str());
    return 0;
  }
  if (mode == "tree") {
    if (bm::Error e = bm::app::copyISO(ctx, argv[2], argv[3])) {
      std::fprintf(stderr, "stick_copy: %s\n", e.text().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "stick_copy: unknown mode %s\n", argv[1]);
  return 2;
}
