#pragma once

// For benchmarks and test tools, which have no test framework to report to:
// a step that fails ends the program with what failed.

#include <cstdio>
#include <cstdlib>

namespace quorvane::base::testing {

template <class R>
void Must(const R& result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", what, result.error().Message().c_str());
    std::exit(1);
  }
}

}  // namespace quorvane::base::testing
