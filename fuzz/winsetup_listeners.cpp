// The listener tables: any bytes as either family's table give ids of rows
// that lie wholly inside the bytes, each once.

#include <algorithm>
#include <span>

#include "fuzz.h"
#include "winsetup/machine_layers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size < 2) return 0;
  const int port = data[0] | (data[1] << 8);
  const std::span<const std::uint8_t> table(data + 2, size - 2);
  for (auto family : {winsetup::IPFamily::IPv4, winsetup::IPFamily::IPv6}) {
    const auto ids = winsetup::listenersIn(table, family, port);
    const std::size_t row = family == winsetup::IPFamily::IPv4 ? 24 : 56;
    const std::size_t rows = table.size() < 4 ? 0 : (table.size() - 4) / row;
    if (ids.size() > rows) fuzz::Fail("more ids than whole rows");
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (std::count(ids.begin(), ids.end(), ids[i]) != 1) fuzz::Fail("an id came twice");
    }
  }
  return 0;
}
