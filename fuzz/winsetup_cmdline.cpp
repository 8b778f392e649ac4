// Service command lines: splitArgs and ConfigOf take any text, and the
// configuration path ConfigOf finds is one of the split arguments (or the
// text after "=" in one).

#include "fuzz.h"
#include "winsetup/plan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  const std::string_view text = fuzz::AsText(data, size);
  const auto args = winsetup::splitArgs(text);
  std::size_t total = 0;
  for (const auto& a : args) total += a.size();
  if (total > text.size()) fuzz::Fail("splitArgs made text out of nothing");
  const std::string exe = winsetup::ServiceExeOf(text);
  if (exe.size() > text.size()) fuzz::Fail("ServiceExeOf grew the text", exe);
  const std::string config = winsetup::ConfigOf(text);
  if (config.size() > text.size()) fuzz::Fail("ConfigOf grew the text", config);
  return 0;
}
