// host:port texts: what splits joins and splits again to the same parts.

#include "base/hostport.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 4096) return 0;
  auto hp = base::SplitHostPort(fuzz::AsText(data, size));
  if (!hp) return 0;
  const std::string joined = base::JoinHostPort(hp->Host, hp->Port);
  auto back = base::SplitHostPort(joined);
  if (!back) fuzz::Fail("a joined address does not split", joined + ": " + back.error().Message());
  if (back->Host != hp->Host || back->Port != hp->Port) {
    fuzz::Fail("a joined address splits into other parts", joined + " -> host \"" + back->Host + "\" port \"" +
                                                               back->Port + "\"");
  }
  return 0;
}
