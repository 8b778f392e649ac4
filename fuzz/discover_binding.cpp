// IIS binding information: the address, port and host never hold more than
// the text, and a text of fewer than three parts gives nothing.

#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "discover/windows_apps_internal.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 64 * 1024) return 0;
  const std::string_view text = fuzz::AsText(data, size);
  const auto parts = discover::splitBinding(text);
  if (parts.addr.size() + parts.port.size() + parts.host.size() > text.size()) {
    fuzz::Fail("parts longer than the text", text);
  }
  std::size_t colons = 0;
  for (char c : text) colons += c == ':' ? 1 : 0;
  if (colons < 2 && !(parts == discover::bindingParts{})) fuzz::Fail("parts from fewer than three", text);
  if (!text.starts_with("[") && parts.port.find(':') != std::string::npos) fuzz::Fail("a port with a colon", text);
  return 0;
}
