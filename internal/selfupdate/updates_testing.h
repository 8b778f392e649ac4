#pragma once

// An update source for tests and benchmarks that serve agent programs
// without a feed.

#include <string>
#include <string_view>

#include "selfupdate/updates.h"

namespace quorvane::selfupdate::testing {

// The release "v1.2.3.45+abcdef1" whose only program is the Linux amd64
// agent with the given SHA-256. Nothing is kept and nothing can be fetched,
// so the server serves the program only from its own folders.
class OneProgramRelease final : public Updates {
 public:
  explicit OneProgramRelease(std::string sha256);
  UpdateStatus Status() const override { return {}; }
  Result<SignedManifest> Signed(const base::Context&) override { return m_; }
  Result<SignedManifest> VerifySigned(std::string_view raw, std::string_view bundle) override;
  Result<std::string> FetchFrom(const base::Context& ctx, std::string_view os, std::string_view arch,
                                std::string_view name, const Manifest& manifest) override;
  Result<FetchedProgram> FetchProgram(const base::Context& ctx, std::string_view os, std::string_view arch,
                                      std::string_view name) override;

 private:
  SignedManifest m_;
};

}  // namespace quorvane::selfupdate::testing
