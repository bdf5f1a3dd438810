// The backup's check of an image as a whole process, for the benchmark
// (bench/check): backup_check IMAGE reads IMAGE from its device as the stick
// job does after the capture, checks it end to end, and prints its size and
// file checksum.

#include <cstdio>

#include "app/stick/backup.h"
#include "base/crypto.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: backup_check IMAGE\n");
    return 2;
  }
  auto checked = bm::app::checkBackup(bm::Context::Background(), argv[1]);
  if (!checked) {
    std::fprintf(stderr, "backup_check: %s\n", checked.error().text().c_str());
    return 1;
  }
  std::printf("sound image: %lld bytes, SHA-256 %s\n", static_cast<long long>(checked->FileSize),
              bm::crypto::Hex(checked->SHA256).c_str());
  return 0;
}
