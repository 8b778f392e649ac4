// Certificate summaries and keystores: any bytes give a summary or none,
// never a crash or a hang; a summary's thumbprint is 40 upper-case digits.

#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "fuzz.h"

namespace {

void CheckSummary(const std::optional<quorvane::discover::Cert>& c, std::string_view call) {
  if (!c) return;
  if (c->Thumbprint.size() != 40 || c->Thumbprint.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
    quorvane::fuzz::Fail(std::string(call) + " gave a thumbprint of another form", c->Thumbprint);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 256 * 1024) return 0;
  const std::string_view bytes = fuzz::AsText(data, size);
  CheckSummary(discover::parseCert(bytes), "parseCert");
  CheckSummary(discover::keystoreCert(bytes, "changeit"), "keystoreCert");
  if (auto entries = discover::readJKS(bytes, "changeit")) {
    for (const auto& der : *entries) {
      if (der.size() > bytes.size()) fuzz::Fail("a keystore entry larger than the keystore");
    }
  }
  return 0;
}
