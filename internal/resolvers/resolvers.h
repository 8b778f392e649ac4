#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quorvane::resolvers {

// A well-known public resolver service.
struct Preset {
  std::string_view Code;  // the lower-case word an operator writes
  std::string_view Name;  // shown to operators
  std::vector<std::string_view> Addrs;  // two "address:53", primary first
};

// The ten presets in display order. Read-only; safe from any thread.
std::span<const Preset> Presets();

// The preset whose code equals code without regard to case, or nullopt.
std::optional<Preset> Lookup(std::string_view code);

// The resolver addresses ("host:port", IPv6 in brackets, port 53 by
// default) of a list of entries: preset codes, IPv4 and IPv6 addresses,
// each optionally with ":port", or host:port. Empty entries and entries
// that give no address are dropped; so are repeats of an address already
// in the result.
std::vector<std::string> Normalize(const std::vector<std::string>& entries);

// The outcome of probing one entry.
struct ProbeResult {
  std::string Entry;   // as the caller gave it
  bool OK = false;     // one of its addresses answered
  std::string Detail;  // answer time ("12ms", "1.5s") or the English failure text
  std::optional<Error> Err;
};

// The name every probe asks for (A and AAAA).
inline constexpr std::string_view kProbeName = "example.com.";

// Limit of one address's lookup.
inline constexpr std::chrono::seconds kProbeTimeout{5};

// Asks each entry's addresses in turn, one after the other, for kProbeName
// over UDP (TCP when an answer is truncated). Queries go only to the
// entry's own addresses. Each address gets at most kProbeTimeout, less when
// ctx ends sooner. Never fails: problems are in the results.
std::vector<ProbeResult> Probe(const base::Context& ctx, const std::vector<std::string>& entries,
                               const base::Clock& clock = base::RealClock::Get());

}  // namespace quorvane::resolvers
