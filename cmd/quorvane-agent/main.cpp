// quorvane-agent: runs on the hosts where certificates are used.
#include <cstdio>
#include <string_view>

#include "version/version.h"

int main(int argc, char** argv) {
  std::string_view word = argc > 1 ? argv[1] : "";
  if (word == "version" || word == "-version" || word == "--version") {
    std::printf("quorvane-agent %s\n", quorvane::version::Info().c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: quorvane-agent version\n");
  return 2;
}
