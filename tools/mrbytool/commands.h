#pragma once
// The commands of mrbytool over the image libraries.

#include <cstdio>

#include "base/context.h"
#include "base/error.h"
#include "mrbytool/args.h"

namespace bm::mrbytool {

// Runs the parsed command: progress lines to err, one summary line to out.
// Its error is the library's, unchanged.
Error Run(const Context& ctx, const Args& args, std::FILE* out, std::FILE* err);

}  // namespace bm::mrbytool
