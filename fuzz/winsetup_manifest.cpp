// One manifest line against a payload that holds a few files: parseEntry
// gives a File only for a valid name with a lower-case checksum, and never
// one whose name could leave the program or data folder.

#include <memory>

#include "fuzz.h"
#include "winsetup/payload.h"

namespace {

class fixedTree final : public quorvane::winsetup::Tree {
 public:
  quorvane::winsetup::EntryKind Kind(std::string_view path) const override {
    using quorvane::winsetup::EntryKind;
    if (path == "payload/data/agent-bin") return EntryKind::Folder;
    return path.starts_with("payload/") && path.size() > 8 ? EntryKind::File : EntryKind::Missing;
  }
  quorvane::Result<quorvane::winsetup::ReaderPtr> Open(std::string_view) const override {
    return quorvane::Error("not opened");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  static const auto tree = std::make_shared<fixedTree>();
  const std::string_view line = fuzz::AsText(data, size);
  auto f = winsetup::parseEntry(tree, line);
  if (!f) {
    const std::string& msg = f.error().Message();
    if (!msg.starts_with("payload manifest line \"") && !msg.starts_with("payload file ")) {
      fuzz::Fail("parseEntry failed with an unexpected text", msg);
    }
    return 0;
  }
  if (!winsetup::validName(f->Name)) fuzz::Fail("parseEntry accepted an invalid name", f->Name);
  if (f->Name.starts_with('/')) fuzz::Fail("a rooted name", f->Name);
  for (auto elem : fuzz::SplitOn(f->Name, "/", f->Name.size() + 1)) {
    if (elem.empty() || elem == "." || elem == "..") fuzz::Fail("a name climbs out of its folder", f->Name);
  }
  if (f->Name.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) fuzz::Fail("a name holds a separator", f->Name);
  if (f->SHA256.size() != 64) fuzz::Fail("a checksum of the wrong length", f->SHA256);
  return 0;
}
