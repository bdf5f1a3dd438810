// Prints the SHA-256 of a file as the ISO check computes it, for the hashing
// benchmark (bench/isos).

#include <cstdio>

#include "app/pc/isos.h"
#include "winsys/file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: iso_hash FILE\n");
    return 2;
  }
  auto file = bm::winsys::File::Open(argv[1]);
  if (!file) {
    std::fprintf(stderr, "iso_hash: %s\n", file.error().text().c_str());
    return 1;
  }
  auto digest = bm::app::isoDigest(bm::Context::Background(), *file);
  if (!digest) {
    std::fprintf(stderr, "iso_hash: %s\n", digest.error().text().c_str());
    return 1;
  }
  std::printf("%s  %s\n", digest->c_str(), argv[1]);
  return 0;
}
