// Update state files: any bytes give a state or none, and a state written
// back reads as the same state.

#include "fuzz.h"
#include "selfupdate/state_internal.h"

namespace {

bool same(const quorvane::selfupdate::updateState& a, const quorvane::selfupdate::updateState& b) {
  if (a.Skip != b.Skip || a.Runs != b.Runs || a.RunsSince != b.RunsSince) return false;
  if (a.Pending.has_value() != b.Pending.has_value()) return false;
  if (!a.Pending) return true;
  const auto& p = *a.Pending;
  const auto& q = *b.Pending;
  return p.From == q.From && p.To == q.To && p.Attempts == q.Attempts && p.Installed == q.Installed &&
         p.BackupSHA256 == q.BackupSHA256;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 1 << 20) return 0;
  auto text = fuzz::AsText(data, size);
  auto state = selfupdate::decodeState(text);
  if (!state) return 0;
  const std::string written = selfupdate::encodeState(*state);
  auto again = selfupdate::decodeState(written);
  if (!again) fuzz::Fail("a written state does not read back", written);
  if (!same(*state, *again)) fuzz::Fail("a written state reads back as another", written);
  return 0;
}
