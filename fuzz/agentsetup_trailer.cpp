// The configuration trailer of setup packages: reading any file's end gives
// no trailer, a damaged one or a configuration, and what Append writes
// reads back exactly.

#include "agentsetup/trailer.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  const std::string_view text = fuzz::AsText(data, size);
  auto found = agentsetup::Extract(text);
  if (found && *found) {
    const std::string& config = **found;
    if (config.empty() || config.size() > agentsetup::kMaxConfigBytes) {
      fuzz::Fail("Extract gave a configuration of a refused size", std::to_string(config.size()));
    }
    if (!text.substr(0, text.size() - agentsetup::kTrailerBytes).ends_with(config)) {
      fuzz::Fail("Extract gave bytes that are not the ones before the trailer");
    }
  }
  // The input split in two as a program and its configuration.
  const std::size_t half = size / 2;
  const std::string_view program = text.substr(0, half);
  const std::string_view config = text.substr(half);
  auto package = agentsetup::Append(program, config);
  if (!package) {
    if (!config.empty() && config.size() <= agentsetup::kMaxConfigBytes) {
      fuzz::Fail("Append refused a configuration of an allowed size", package.error().Message());
    }
    return 0;
  }
  auto back = agentsetup::Extract(*package);
  if (!back || !*back || **back != config) fuzz::Fail("an appended configuration does not read back");
  if (!std::string_view(*package).starts_with(program)) fuzz::Fail("Append changed the program");
  return 0;
}
