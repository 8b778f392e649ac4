// The DNS tab: the resolvers of DNS-01 checks.

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "tui/model_internal.h"
#include "tui/styles_internal.h"

namespace quorvane::tui {
namespace {

constexpr auto kProbeLimit = std::chrono::seconds(20);
constexpr int kNameWidth = 20;

Cmd probeDNS(DNSConfig* dns, std::vector<std::string> entries) {
  return Cmd::Call("probeDNS", [dns, entries = std::move(entries)](const base::Context& parent) -> std::optional<Msg> {
    return dnsProbeMsg{withLimit(parent, kProbeLimit, [&](const base::Context& ctx) { return dns->Probe(ctx, entries); })};
  });
}

Cmd saveDNS(DNSConfig* dns, std::vector<std::string> entries) {
  return Cmd::Call("saveDNS", [dns, entries = std::move(entries)](const base::Context&) -> std::optional<Msg> {
    auto done = dns->Save(entries);
    if (!done) return dnsSavedMsg{done.error()};
    return dnsSavedMsg{std::nullopt};
  });
}

}  // namespace

std::vector<dnsRow> loadDNSRows(const model& m) {
  std::vector<dnsRow> rows;
  if (m.dns == nullptr) return rows;
  const auto selected = m.dns->Selected();
  std::set<std::string> ticked;
  for (const auto& e : selected) ticked.insert(base::ToLowerASCII(base::TrimSpace(e)));
  std::set<std::string> seen;
  for (const auto& p : m.dns->Presets()) {
    const std::string code(p.Code);
    seen.insert(base::ToLowerASCII(code));
    rows.push_back({.entry = code,
                    .name = std::string(p.Name),
                    .addrs = std::vector<std::string>(p.Addrs.begin(), p.Addrs.end()),
                    .selected = ticked.contains(base::ToLowerASCII(code))});
  }
  for (const auto& e : selected) {
    const std::string entry(base::TrimSpace(e));
    if (entry.empty() || !seen.insert(base::ToLowerASCII(entry)).second) continue;
    rows.push_back({.entry = entry, .name = "Custom", .addrs = {entry}, .selected = true});
  }
  return rows;
}

std::vector<std::string> dnsSelection(const model& m) {
  std::vector<std::string> out;
  for (const auto& r : m.dnsRows) {
    if (r.selected) out.push_back(r.entry);
  }
  return out;
}

std::pair<model, Cmd> handleDNSKey(model m, const std::string& key) {
  if (m.dns == nullptr) return {std::move(m), {}};
  const int n = static_cast<int>(m.dnsRows.size());
  if (key == "k" || key == "up") {
    if (m.dnsCursor > 0) --m.dnsCursor;
  } else if (key == "j" || key == "down") {
    if (m.dnsCursor < n - 1) ++m.dnsCursor;
  } else if (key == " " || key == "x" || key == "enter") {
    if (m.dnsCursor >= 0 && m.dnsCursor < n) {
      auto& row = m.dnsRows[static_cast<std::size_t>(m.dnsCursor)];
      row.selected = !row.selected;
      m.dnsDirty = true;
      m.dnsMsg = "unsaved changes - press s to save";
    }
  } else if (key == "s") {
    m.dnsMsg = "saving...";
    Cmd c = saveDNS(m.dns, dnsSelection(m));
    return {std::move(m), std::move(c)};
  } else if (key == "t") {
    auto entries = dnsSelection(m);
    if (entries.empty()) {
      m.dnsMsg = "nothing selected to test";
    } else {
      m.dnsMsg = "testing...";
      Cmd c = probeDNS(m.dns, std::move(entries));
      return {std::move(m), std::move(c)};
    }
  }
  return {std::move(m), {}};
}

model applyProbeResults(model m, const std::vector<resolvers::ProbeResult>& results) {
  std::map<std::string, const resolvers::ProbeResult*> byEntry;
  for (const auto& r : results) byEntry.emplace(r.Entry, &r);
  int failed = 0;
  for (auto& row : m.dnsRows) {
    auto it = byEntry.find(row.entry);
    if (it == byEntry.end()) continue;
    row.probe = *it->second;
    if (!it->second->OK) ++failed;
  }
  const auto total = results.size();
  if (total == 0) {
    m.dnsMsg = "no resolvers tested";
  } else if (failed > 0) {
    m.dnsMsg = fmt::format("{} of {} resolvers did not answer", failed, total);
  } else {
    m.dnsMsg = fmt::format("all {} resolvers answered", total);
  }
  return m;
}

model applyDNSSaved(model m, const std::optional<Error>& err) {
  if (err) {
    m.dnsMsg = "save failed: " + err->Message();
    return m;
  }
  std::map<std::string, resolvers::ProbeResult> kept;
  for (const auto& row : m.dnsRows) {
    if (row.probe) kept.emplace(row.entry, *row.probe);
  }
  m.dnsRows = loadDNSRows(m);
  for (auto& row : m.dnsRows) {
    if (auto it = kept.find(row.entry); it != kept.end()) row.probe = it->second;
  }
  // The cursor stays where it was, inside the list that may have shrunk.
  m.dnsCursor = std::clamp(m.dnsCursor, 0, std::max(0, static_cast<int>(m.dnsRows.size()) - 1));
  m.dnsDirty = false;
  m.dnsMsg = "saved - takes effect after a restart";
  return m;
}

Text dnsView(const model& m) {
  if (m.dns == nullptr) {
    return unavailableView("DNS-01 resolvers",
                           "Resolver selection is not available; configure server.dns_resolvers in the config file.");
  }
  Text out = Text("DNS-01 resolvers", styles::Heading) + "\n\n";
  out += Text("  Recursive nameservers used to find the authoritative zone and to verify", styles::Dim) + "\n";
  out += Text("  that the challenge TXT record is visible. Select public resolvers when this", styles::Dim) + "\n";
  out += Text("  host resolves a managed zone differently than the internet does.", styles::Dim) + "\n\n";
  if (m.dnsRows.empty()) out += Text("  No resolvers available.", styles::Dim) + "\n";
  for (std::size_t i = 0; i < m.dnsRows.size(); ++i) {
    const auto& row = m.dnsRows[i];
    const bool here = static_cast<int>(i) == m.dnsCursor;
    out += here ? Text("> ", styles::Selected) : Text("  ");
    out += row.selected ? Text("[x]", styles::Success) : Text("[ ]");
    out += " " + padRight(here ? Text(row.name, styles::Selected) : Text(row.name), kNameWidth) + " ";
    out += Text(base::Join(row.addrs, ", "), styles::Dim);
    if (row.probe) {
      out += "  " + (row.probe->OK ? Text("✓ " + row.probe->Detail, styles::Success)
                                   : Text("✗ " + row.probe->Detail, styles::Error));
    }
    out += "\n";
  }
  out += "\n";
  if (dnsSelection(m).empty()) {
    out += Text("  Nothing selected: the operating system resolvers are used.", styles::Dim) + "\n";
  }
  if (!m.dnsMsg.empty()) out += Text("  " + m.dnsMsg, m.dnsDirty ? styles::Warning : styles::Dim) + "\n";
  return out + helpBar({hint("↑/↓", "move"), hint("space", "toggle"), hint("t", "test"), hint("s", "save"),
                        hint("←/→", "tabs"), hint("q", "quit")});
}

}  // namespace quorvane::tui
