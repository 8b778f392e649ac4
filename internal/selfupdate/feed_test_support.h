#pragma once

// A release feed made at test time: channels of signed manifests and the
// programs they list, written into a served folder and signed by a test
// release signer.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "ossl/ossl.h"
#include "updatesig/updatesig.h"
#include "updatesig/updatesig_testing.h"

namespace quorvane::selfupdate::testing {

// A shell script that answers "version" as the server program of the
// given version does.
inline std::string VersionScript(std::string_view version, std::string_view marker = "") {
  return "#!/bin/sh\n# " + std::string(marker) + "\necho 'quorvane-server " + std::string(version) +
         " (commit abcdef0, built 2026-01-01T00:00:00Z, linux/amd64, gcc)'\n";
}

inline std::string SHA256Hex(std::string_view bytes) { return ossl::Hex(ossl::SHA256(bytes), ossl::HexCase::Lower); }

class TestSigner {
 public:
  updatesig::Trust Trust() const { return updatesig::NewTrust({h_.Root.DER()}).value(); }

  // The bundle of payload with a revocation list of the given number.
  std::string Sign(std::string_view payload, std::int64_t crl_number = 1) const {
    std::string crl = h_.Root.CRL({.Number = std::to_string(crl_number)});
    std::string sig = h_.Signer.Sign(updatesig::SignedMessage(updatesig::kManifestName, payload));
    return updatesig::testing::Bundle(h_.Signer.DER(), crl, sig);
  }

 private:
  updatesig::testing::Hierarchy h_;
};

// Writes latest.json and its signature into the folder of a channel.
inline void WriteChannel(const std::filesystem::path& dir, const TestSigner& signer, const nlohmann::json& manifest,
                         std::int64_t crl_number = 1) {
  std::filesystem::create_directories(dir);
  std::string raw = manifest.dump();
  ASSERT_TRUE(base::WriteFileAtomic(dir / "latest.json", raw, base::FileMode::Public));
  ASSERT_TRUE(base::WriteFileAtomic(dir / "latest.json.casig", signer.Sign(raw, crl_number), base::FileMode::Public));
}

}  // namespace quorvane::selfupdate::testing
