// Traefik router rules, command-line flags and Docker labels: the input is
// a rule, then lines of words and of label "key=value" pairs. Host names
// hold no quote, flag names and router names are in lower case and label
// routers come sorted by name.

#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 1024 * 1024) return 0;
  const std::string_view text = fuzz::AsText(data, size);
  for (const auto& h : discover::ruleHosts(text)) {
    if (h.empty() || h == "*" || h.find_first_of("`\"'") != std::string::npos) fuzz::Fail("a host name that is none", h);
  }
  std::vector<std::string> words;
  std::map<std::string, std::string> labels;
  for (auto line : base::Split(text, "\n")) {
    for (auto w : base::Fields(line)) words.emplace_back(w);
    const auto parts = fuzz::SplitOn(line, "=", 2);
    labels[std::string(parts[0])] = parts.size() > 1 ? std::string(parts[1]) : "";
  }
  for (const auto& [k, v] : discover::traefikFlags(words)) {
    if (k != base::ToLowerASCII(k)) fuzz::Fail("a flag name not in lower case", k);
  }
  const auto apps = discover::labelRouters("c", labels);
  for (std::size_t i = 0; i < apps.size(); i++) {
    if (apps[i].Kind != "traefik" || apps[i].Source != "docker:c") fuzz::Fail("a router of another kind", apps[i].Kind);
    if (apps[i].Name != base::ToLowerASCII(apps[i].Name)) fuzz::Fail("a router name not in lower case", apps[i].Name);
    if (i > 0 && !(apps[i - 1].Name < apps[i].Name)) fuzz::Fail("routers out of order", apps[i].Name);
  }
  return 0;
}
