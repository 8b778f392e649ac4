// quorvane-server: the certificate manager's server program.
#include <cstdio>
#include <string_view>

#include "version/version.h"

int main(int argc, char** argv) {
  std::string_view word = argc > 1 ? argv[1] : "";
  if (word == "version" || word == "-version" || word == "--version") {
    std::printf("quorvane-server %s\n", quorvane::version::Info().c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: quorvane-server version\n");
  return 2;
}
