#include "selfupdate/updates_testing.h"

namespace quorvane::selfupdate::testing {

OneProgramRelease::OneProgramRelease(std::string sha256) {
  m_.Manifest.Version = "v1.2.3.45+abcdef1";
  m_.Manifest.Binaries[BinaryKey("linux", "amd64", "quorvane-agent")] = {.URL = "p", .SHA256 = std::move(sha256)};
  m_.Raw = "manifest";
  m_.Bundle = "bundle";
}

Result<SignedManifest> OneProgramRelease::VerifySigned(std::string_view, std::string_view) {
  return Error("not kept");
}

Result<std::string> OneProgramRelease::FetchFrom(const base::Context&, std::string_view, std::string_view,
                                                 std::string_view, const Manifest&) {
  return Error("download binary: offline");
}

Result<FetchedProgram> OneProgramRelease::FetchProgram(const base::Context&, std::string_view, std::string_view,
                                                       std::string_view) {
  return Error("offline");
}

}  // namespace quorvane::selfupdate::testing
