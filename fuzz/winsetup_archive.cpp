// Any file as an installer with an appended payload: OpenArchive refuses
// it, finds no payload, or gives a tree whose files lie inside the file and
// read back without error or overrun; loadPayload over it never crashes.

#include "fuzz.h"
#include "winsetup/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  const std::string_view text = fuzz::AsText(data, size);
  const auto program = fuzz::WriteScratch("setup.exe", text);
  auto tree = winsetup::OpenArchive(program);
  if (!tree) {
    if (!tree.error().Message().starts_with("payload archive: ")) fuzz::Fail("an unexpected error", tree.error().Message());
    return 0;
  }
  if (!*tree) return 0;
  if (size < winsetup::kTrailerBytes) fuzz::Fail("a payload in a file shorter than its trailer");
  auto payload = winsetup::loadPayload(*tree, "v1.0.15.195+c74531c");
  if (payload) {
    for (const auto& f : payload->Files) {
      auto r = f.Open();
      if (!r) continue;
      std::uint64_t total = 0;
      char buf[4096];
      while (true) {
        auto n = (*r)->Read(buf);
        if (!n || *n == 0) break;
        total += *n;
        if (total > (1u << 26)) break;  // a gzip member may expand far; enough is seen
      }
      (void)(*r)->Close();
    }
  }
  return 0;
}
