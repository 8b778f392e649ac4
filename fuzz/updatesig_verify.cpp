// Signature bundles: any bytes, alone or spliced into a good bundle, give a
// number only for a bundle that verifies, and otherwise exactly one of the
// seven kinds.

#include <array>

#include "fuzz.h"
#include "updatesig/updatesig.h"
#include "updatesig/updatesig_testing.h"

namespace {

using namespace quorvane;

struct fixture {
  updatesig::testing::Hierarchy H;
  updatesig::Trust Trust = *updatesig::NewTrust({H.Root.DER()});
  std::string Good = H.Sign(updatesig::kManifestName, "payload");
};

const fixture& Fixture() {
  static const fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 70000) return 0;
  const fixture& f = Fixture();
  auto input = fuzz::AsText(data + 1, size - 1);
  std::string bundle;
  if (data[0] % 2 == 0) {
    bundle = std::string(input);
  } else {
    // Bytes 1-2 place the input inside the good bundle, replacing as many.
    std::size_t at = input.size() >= 2 ? (static_cast<std::size_t>(static_cast<unsigned char>(input[0])) << 8 |
                                          static_cast<unsigned char>(input[1])) % f.Good.size()
                                       : 0;
    auto patch = input.size() >= 2 ? input.substr(2) : input;
    bundle = f.Good.substr(0, at) + std::string(patch) + f.Good.substr(std::min(f.Good.size(), at + patch.size()));
  }
  auto n = f.Trust.Verify(bundle, updatesig::kManifestName, "payload", updatesig::testing::kTestNow, 0);
  if (n) {
    if (*n != 1) fuzz::Fail("a verified bundle of the fixture has another list number", std::to_string(*n));
    return 0;
  }
  const std::array kinds{&updatesig::ErrNoRoot,  &updatesig::ErrMalformed, &updatesig::ErrUntrustedSigner,
                         &updatesig::ErrRevoked, &updatesig::ErrBadCRL,    &updatesig::ErrOldCRL,
                         &updatesig::ErrBadSignature};
  int found = 0;
  for (const auto* k : kinds) found += n.error().Is(*k) ? 1 : 0;
  if (found != 1) fuzz::Fail("a verification error carries not exactly one kind", n.error().Message());
  return 0;
}
