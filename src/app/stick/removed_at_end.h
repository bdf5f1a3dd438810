#pragma once
// A file of the stick job that goes when the step that made it ends, on
// every way out; a failure to remove it is logged, never silent.

#include <string>
#include <utility>

#include "app/program_log.h"
#include "winsys/file.h"
#include "winsys/syserror.h"

namespace bm::app {

class RemovedAtEnd {
 public:
  explicit RemovedAtEnd(std::string path) : path_(std::move(path)) {}
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
  ~RemovedAtEnd() {
    if (Error err = winsys::RemoveFile(path_); err && !err.Is(winsys::ErrNotFound))
      programLog().Printf("stick: removing {}: {}", path_, err);
  }

 private:
  std::string path_;
};

}  // namespace bm::app
