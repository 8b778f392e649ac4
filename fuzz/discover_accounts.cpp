// The account files the Unix truster reads (passwd, group and login.defs,
// separated by NUL bytes) and the access lists of its status reads. Names
// and uids map both ways consistently; uidMin is never 0.

#include "discover/scan_internal.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 256 * 1024) return 0;
  const std::string_view text = fuzz::AsText(data, size);
  auto parts = fuzz::SplitOn(text, std::string_view("\0", 1), 3);
  parts.resize(3);
  const discover::unixUsers u = discover::parseUnixUsers(parts[0], parts[1], parts[2]);
  if (u.uidMin == 0) fuzz::Fail("uidMin became 0");
  for (const auto& [name, uid] : u.uid) {
    if (!u.name.contains(uid)) fuzz::Fail("a name's uid has no name", name);
  }
  discover::unixStat st;
  discover::parseAccessACL(text, st);
  if ((st.aclUsers.size() + st.aclGroups.size()) * 8 > text.size()) fuzz::Fail("more access entries than bytes");
  return 0;
}
