// The agent list's filter as its address carries it, and the system and
// service facts of an agent row that the filter and the table rely on.

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "base/strings.h"
#include "web/views/agents.h"
#include "web/views/views_internal.h"

namespace quorvane::web::views {

namespace {

constexpr std::size_t kMaxSearch = 100;
constexpr std::size_t kMaxServices = 20;
constexpr std::size_t kMaxServiceKind = 40;

constexpr std::array<std::string_view, 8> kSortKeys = {"number", "host",   "os",      "services",
                                                       "deployments", "status", "version", "seen"};

struct OSLogoRow {
  std::string_view text;
  std::string_view code;
};
constexpr std::array<OSLogoRow, 13> kOSLogos = {{
    {"windows", "windows"},
    {"opensuse", "opensuse"},
    {"suse", "suse"},
    {"debian", "debian"},
    {"ubuntu", "ubuntu"},
    {"red hat", "redhat"},
    {"rhel", "redhat"},
    {"almalinux", "almalinux"},
    {"rocky", "rockylinux"},
    {"centos", "centos"},
    {"fedora", "fedora"},
    {"alpine", "alpinelinux"},
    {"oracle", "oracle"},
}};

std::string_view first(const AgentQuery& query, std::string_view key) {
  auto it = query.find(key);
  if (it == query.end() || it->second.empty()) return {};
  return it->second.front();
}

// The first max bytes of s, shortened to the last whole UTF-8 character:
// a cut inside one would show as U+FFFD in the field and carry half a
// character into the next address.
std::string_view cutUTF8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

bool startsDescending(std::string_view key) { return key == "seen" || key == "services" || key == "deployments"; }

// The filter's values in the order the hidden fields list them; "q" first
// when asked for. The address sorts them by key itself.
std::vector<AgentQueryField> fields(const AgentFilter& f, bool withSearch) {
  std::vector<AgentQueryField> out;
  if (withSearch && !f.Q.empty()) out.push_back({"q", f.Q});
  if (!f.Status.empty()) out.push_back({"status", f.Status});
  if (!f.OS.empty()) out.push_back({"os", f.OS});
  for (const std::string& s : f.Services) out.push_back({"svc", s});
  if (!f.Sort.empty() || f.Desc) out.push_back({"sort", (f.Desc ? "-" : "") + f.SortKey()});
  return out;
}

}  // namespace

AgentFilter ParseAgentFilter(const AgentQuery& query) {
  AgentFilter f;
  std::string_view q = base::TrimSpace(first(query, "q"));
  f.Q = std::string(cutUTF8(q, kMaxSearch));
  std::string_view status = first(query, "status");
  if (status == "online" || status == "update" || status == "offline") f.Status = std::string(status);
  std::string_view os = first(query, "os");
  if (os == "linux" || os == "windows") f.OS = std::string(os);
  if (auto it = query.find("svc"); it != query.end()) {
    for (const std::string& raw : it->second) {
      if (f.Services.size() >= kMaxServices) break;
      std::string_view v = base::TrimSpace(raw);
      if (v.empty() || v.size() > kMaxServiceKind) continue;
      if (std::find(f.Services.begin(), f.Services.end(), v) != f.Services.end()) continue;
      f.Services.emplace_back(v);
    }
  }
  std::string_view sort = first(query, "sort");
  if (!sort.empty() && sort.front() == '-') {
    f.Desc = true;
    sort.remove_prefix(1);
  }
  if (sort == "number") {
    // The default column is never stored; a "-" ahead of it still counts.
  } else if (std::find(kSortKeys.begin(), kSortKeys.end(), sort) != kSortKeys.end()) {
    f.Sort = std::string(sort);
  } else {
    f.Desc = false;
  }
  return f;
}

bool AgentFilter::Active() const { return !Q.empty() || !Status.empty() || !OS.empty() || !Services.empty(); }

std::string AgentFilter::SortKey() const { return Sort.empty() ? "number" : Sort; }

bool AgentFilter::HasService(std::string_view kind) const {
  return std::find(Services.begin(), Services.end(), kind) != Services.end();
}

std::string AgentFilter::URL() const {
  std::vector<AgentQueryField> values = fields(*this, true);
  if (values.empty()) return "/agents";
  // Keys in byte order, each key's values in their order.
  std::stable_sort(values.begin(), values.end(),
                   [](const AgentQueryField& a, const AgentQueryField& b) { return a.Name < b.Name; });
  std::string out = "/agents?";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += '&';
    out += queryEscape(values[i].Name);
    out += '=';
    out += queryEscape(values[i].Value);
  }
  return out;
}

std::string AgentFilter::WithStatus(std::string_view status) const {
  AgentFilter c = *this;
  c.Status = std::string(status);
  return c.URL();
}

std::string AgentFilter::WithOS(std::string_view os) const {
  AgentFilter c = *this;
  c.OS = std::string(os);
  return c.URL();
}

std::string AgentFilter::ToggleService(std::string_view kind) const {
  AgentFilter c = *this;
  if (c.HasService(kind)) {
    std::erase(c.Services, kind);
  } else {
    c.Services.emplace_back(kind);
  }
  return c.URL();
}

std::string AgentFilter::SortBy(std::string_view key) const {
  AgentFilter c = *this;
  c.Desc = key == SortKey() ? !Desc : startsDescending(key);
  // "number" is never stored: with Desc the address still says "-number".
  c.Sort = key == "number" ? std::string() : std::string(key);
  return c.URL();
}

std::string AgentFilter::SortState(std::string_view key) const {
  if (key != SortKey()) return {};
  return Desc ? "descending" : "ascending";
}

std::string AgentFilter::Reset() const {
  AgentFilter c;
  c.Sort = Sort;
  c.Desc = Desc;
  return c.URL();
}

std::vector<AgentQueryField> AgentFilter::HiddenFields() const { return fields(*this, false); }

std::string AgentRow::OSFamily() const {
  std::string platform = base::ToLowerASCII(Platform);
  if (platform.starts_with("windows")) return "windows";
  if (platform.starts_with("linux")) return "linux";
  if (base::ToLowerASCII(OSName).find("windows") != std::string::npos) return "windows";
  if (!OSName.empty()) return "linux";
  return {};
}

std::string AgentRow::OSLabel() const {
  if (!OSName.empty()) return OSName;
  std::string family = OSFamily();
  if (family == "linux") return "Linux";
  if (family == "windows") return "Windows";
  return {};
}

std::string AgentRow::OSLogo() const {
  std::string name = base::ToLowerASCII(OSName);
  for (const OSLogoRow& row : kOSLogos) {
    if (name.find(row.text) != std::string::npos) return "os-" + std::string(row.code);
  }
  std::string family = OSFamily();
  if (family.empty()) return {};
  return "os-" + family;
}

AgentRow::ShownServicesResult AgentRow::ShownServices(const AgentFilter& filter, std::int64_t limit) const {
  ShownServicesResult r;
  r.Shown = Services;
  std::stable_partition(r.Shown.begin(), r.Shown.end(),
                        [&](const AgentService& s) { return filter.HasService(s.Kind); });
  std::size_t cap = limit < 0 ? 0 : static_cast<std::size_t>(limit);
  if (cap < r.Shown.size()) {
    r.More = static_cast<std::int64_t>(r.Shown.size() - cap);
    r.Shown.resize(cap);
  }
  return r;
}

std::string AgentRow::ServiceTitle(const std::function<std::string(const AgentService&)>& title) const {
  std::string out;
  for (std::size_t i = 0; i < Services.size(); ++i) {
    if (i > 0) out += ", ";
    out += title(Services[i]);
  }
  return out;
}

}  // namespace quorvane::web::views
