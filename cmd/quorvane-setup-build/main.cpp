// quorvane-setup-build: appends the payload to the installer program.
//
//   quorvane-setup-build -installer quorvane-setup.exe -version v1.0.15.195+c74531c
//       -files payload-folder -out quorvane-setup-full.exe

#include <cstdio>
#include <string>
#include <string_view>

#include "winsetup/setup_build.h"

int main(int argc, char** argv) {
  quorvane::winsetup::SetupBuildInput in;
  std::string version;
  bool have_version = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "quorvane-setup-build: %s needs a value\n", argv[i]);
      return 2;
    }
    const char* value = argv[++i];
    if (flag == "-installer" || flag == "--installer") {
      in.Installer = value;
    } else if (flag == "-version" || flag == "--version") {
      in.Version = value;
      have_version = true;
    } else if (flag == "-files" || flag == "--files") {
      in.Files = value;
    } else if (flag == "-out" || flag == "--out") {
      in.Out = value;
    } else {
      std::fprintf(stderr, "quorvane-setup-build: unknown flag %s\n", argv[i - 1]);
      return 2;
    }
  }
  if (in.Installer.empty() || !have_version || in.Files.empty() || in.Out.empty()) {
    std::fprintf(stderr, "usage: quorvane-setup-build -installer FILE -version TEXT -files FOLDER -out FILE\n");
    return 2;
  }
  if (auto built = quorvane::winsetup::BuildSetup(in); !built) {
    std::fprintf(stderr, "quorvane-setup-build: %s\n", built.error().Message().c_str());
    return 1;
  }
  return 0;
}
