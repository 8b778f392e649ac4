// Proxy addresses and exception lists: the validators decide without a
// crash, and a password split off a valid address goes back on and off
// unchanged, and never shows in the masked or redacted forms.

#include "base/secret.h"
#include "fuzz.h"
#include "netproxy/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 8192) return 0;
  const std::string_view text = fuzz::AsText(data, size);
  (void)netproxy::ValidateException(text);
  const std::vector<std::string> entries = netproxy::SplitList({std::string(text)});
  (void)netproxy::ValidateExceptions({std::string(text)});
  (void)netproxy::NoProxy({entries});
  const bool valid = netproxy::Validate(text).has_value();
  (void)netproxy::Transport(text, entries);
  const std::string redacted = netproxy::Redact(text);
  const std::string masked = netproxy::Mask(text);
  netproxy::PasswordSplit split = netproxy::SplitPassword(text);
  if (!valid || split.Password.Empty()) return 0;
  const std::string password(split.Password.View());
  // (A password of "xxxxx" reads the same as its mask.)
  if (password != "xxxxx" && masked.find(":" + password + "@") != std::string::npos) {
    fuzz::Fail("Mask shows the password", masked);
  }
  if (redacted.find("@") != std::string::npos) fuzz::Fail("Redact shows the user information", redacted);
  const std::string again = netproxy::WithPassword(split.Address, password);
  if (!netproxy::Validate(again)) fuzz::Fail("an address with its password put back is invalid", split.Address);
  netproxy::PasswordSplit split2 = netproxy::SplitPassword(again);
  if (split2.Address != split.Address || split2.Password.View() != split.Password.View()) {
    fuzz::Fail("a password put back does not split off the same", split.Address + " / " + split2.Address);
  }
  return 0;
}
