#pragma once

// A host root in the scratch folder for the detectors that read their
// configuration through the scan environment: the input becomes one file.

#include <filesystem>
#include <string>
#include <string_view>

#include "discover/scan_internal.h"
#include "fuzz.h"

namespace quorvane::fuzz {

// Writes text to path below the root and returns a Linux environment over it.
inline discover::env ConfigRoot(std::string_view path, std::string_view text) {
  const std::filesystem::path root = ScratchDir() / "root";
  const std::filesystem::path file = root / std::string(path.substr(1));
  std::filesystem::create_directories(file.parent_path());
  WriteScratch(std::filesystem::relative(file, ScratchDir()).string(), text);
  return discover::newEnv(discover::HostAccess{.root = root.string(), .goos = "linux"});
}

// Apps with a suggestion name the certificate file it writes.
inline void CheckSuggestions(const discover::scanResult& r) {
  for (const auto& f : r.apps) {
    if (f.app.Suggest && f.app.Suggest->Type == "service" && f.app.CertFile.empty()) {
      Fail("a service suggestion without a certificate file", f.app.Name);
    }
  }
}

}  // namespace quorvane::fuzz
