// Manifests: any bytes decode or fail with an error, and the version rules
// over the decoded version stay consistent.

#include "fuzz.h"
#include "selfupdate/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 1 << 20) return 0;
  auto text = fuzz::AsText(data, size);
  auto m = selfupdate::DecodeManifest(text);
  std::string version = m ? m->Version : std::string(text.substr(0, 64));
  const std::string other = "v1.0.15.195";
  if (selfupdate::newer(version, version)) fuzz::Fail("a version is newer than itself", version);
  if (selfupdate::newer(version, other) && selfupdate::newer(other, version)) {
    fuzz::Fail("two versions are newer than each other", version);
  }
  if (selfupdate::IsRelease(version) && selfupdate::MajorOf(version) < 0) fuzz::Fail("a negative major", version);
  if (m && m->ChannelMajor() < 1) fuzz::Fail("a channel major below 1", version);
  if (m) (void)m->MajorMismatch(1);
  return 0;
}
