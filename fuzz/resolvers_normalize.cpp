// Resolver lists: the input's lines as entries. Every normalised address
// is host:port with a port, and normalising the result changes nothing.

#include "base/hostport.h"
#include "base/strings.h"
#include "fuzz.h"
#include "resolvers/resolvers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 8192) return 0;
  std::vector<std::string> entries;
  for (std::string_view line : base::Split(fuzz::AsText(data, size), "\n")) entries.emplace_back(line);
  const std::vector<std::string> out = resolvers::Normalize(entries);
  for (const auto& addr : out) {
    auto hp = base::SplitHostPort(addr);
    if (!hp || hp->Host.empty() || hp->Port.empty()) fuzz::Fail("Normalize gave no host:port", addr);
  }
  if (resolvers::Normalize(out) != out) {
    std::string list;
    for (const auto& a : out) list += a + "\n";
    fuzz::Fail("normalising a normalised list changes it", list);
  }
  return 0;
}
