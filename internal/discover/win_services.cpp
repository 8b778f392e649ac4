#include <re2/re2.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "i18n/casefold.h"

namespace quorvane::discover {
namespace {

constexpr std::string_view kProcrunRoots[] = {
    "SOFTWARE\\WOW6432Node\\Apache Software Foundation\\Procrun 2.0\\",
    "SOFTWARE\\Apache Software Foundation\\Procrun 2.0\\",
};

const RE2& CatalinaBase() {
  static const RE2 re(R"(-Dcatalina\.base=([^,;]+))");
  return re;
}

// The file name of a path: after its last slash or backslash.
std::string_view BaseName(std::string_view path) {
  auto at = path.find_last_of("\\/");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

bool HasKeyFolded(const std::map<std::string, std::string>& m, const std::string& key) {
  const std::string folded = i18n::ToLower(key);
  for (const auto& [k, v] : m) {
    if (i18n::ToLower(k) == folded) return true;
  }
  return false;
}

}  // namespace

std::string serviceExe(std::string_view command_line) {
  auto t = base::TrimSpace(command_line);
  if (t.starts_with("\"")) {
    auto close = t.find('"', 1);
    if (close != std::string_view::npos) return std::string(t.substr(1, close - 1));
  }
  // Lower-casing ASCII keeps every byte where it was, so the position holds
  // in the original text.
  const std::string lower = base::ToLowerASCII(t);
  auto at = lower.find(".exe");
  if (at == std::string::npos) return std::string(t);
  return std::string(t.substr(0, at + 4));
}

std::string serviceExeBase(const winService& svc) {
  auto at = svc.Exe.rfind('\\');
  return i18n::ToLower(at == std::string::npos ? std::string_view(svc.Exe) : std::string_view(svc.Exe).substr(at + 1));
}

std::vector<std::string> winAncestors(std::string_view path, std::size_t n) {
  std::vector<std::string> out;
  std::string_view cur = path;
  while (out.size() < n + 1) {
    auto at = cur.rfind('\\');
    if (at == std::string_view::npos || at <= 2) break;
    cur = cur.substr(0, at);
    out.emplace_back(cur);
  }
  return out;
}

std::string env::serviceAccount(std::string_view service) {
  if (!win || service.empty()) return "";
  return win->regValue(std::string(kServicesKey) + "\\" + std::string(service), "ObjectName").first;
}

const std::vector<winService>& env::winServices() {
  static const std::vector<winService> kNone;
  if (!win) return kNone;
  if (svcs) return *svcs;
  std::vector<winService> list;
  for (const auto& name : win->regSubkeys(kServicesKey)) {
    const std::string key = std::string(kServicesKey) + "\\" + name;
    auto [image, present] = win->regValue(key, "ImagePath");
    if (!present || image.empty()) continue;
    std::string exe = serviceExe(image);
    if (i18n::ToLower(BaseName(exe)) == "nssm.exe") {
      // NSSM wraps the real program, which its parameters name.
      auto [app, has_app] = win->regValue(key + "\\Parameters", "Application");
      if (has_app && !app.empty()) {
        exe = serviceExe(app);
        image = image + " " + app + " " + win->regValue(key + "\\Parameters", "AppParameters").first;
      }
    }
    const std::string lower = i18n::ToLower(exe);
    if (!lower.ends_with(".exe") || lower.find(":\\") == std::string::npos ||
        lower.find("\\windows\\") != std::string::npos) {
      continue;
    }
    list.push_back({name, exe, image, serviceAccount(name)});
  }
  svcs = std::move(list);
  return *svcs;
}

std::map<std::string, std::string> tomcatServices(env& e) {
  std::map<std::string, std::string> out;
  if (!e.win) return out;
  for (const auto& svc : e.winServices()) {
    for (auto root : kProcrunRoots) {
      auto [options, present] = e.win->regValue(std::string(root) + svc.Name + "\\Parameters\\Java", "Options");
      std::string base;
      if (!present || !RE2::PartialMatch(options, CatalinaBase(), &base)) continue;
      std::string_view b = base::TrimSpace(base);
      while (b.ends_with("\\")) b.remove_suffix(1);
      std::string candidate = std::string(b) + "\\conf\\server.xml";
      if (e.exists(candidate) && !HasKeyFolded(out, candidate)) out[candidate] = svc.Name;
    }
    bool done = false;
    for (const auto& folder : winAncestors(svc.Exe, 3)) {
      for (std::string_view tail : {"\\conf\\server.xml", "\\tomcat\\conf\\server.xml"}) {
        std::string candidate = folder + std::string(tail);
        if (!e.exists(candidate)) continue;
        if (!HasKeyFolded(out, candidate)) out[candidate] = svc.Name;
        done = true;
        break;
      }
      if (done) break;
    }
  }
  return out;
}

std::vector<apacheService> apacheServices(env& e) {
  std::vector<apacheService> out;
  if (!e.win) return out;
  for (const auto& svc : e.winServices()) {
    if (serviceExeBase(svc) != "httpd.exe") continue;
    auto folders = winAncestors(svc.Exe, 1);
    if (folders.size() != 2) continue;
    std::string conf = folders[1] + "\\conf\\httpd.conf";
    if (e.exists(conf)) out.push_back({{conf, folders[1]}, svc.Name});
  }
  return out;
}

std::vector<nginxService> nginxServices(env& e) {
  std::vector<nginxService> out;
  if (!e.win) return out;
  for (const auto& svc : e.winServices()) {
    for (const auto& folder : winAncestors(svc.Exe, 1)) {
      std::string conf = folder + "\\conf\\nginx.conf";
      if (!e.exists(conf)) continue;
      out.push_back({conf, svc.Name});
      break;
    }
  }
  return out;
}

std::string vendorManaged(std::string_view path) {
  const std::string lower = i18n::ToLower(path);
  if (lower.find("visualsvn") != std::string::npos) {
    return "VisualSVN Server writes this configuration itself; change the certificate in the VisualSVN Server Manager";
  }
  if (lower.find("\\myq\\") != std::string::npos) {
    return "MyQ writes this configuration itself; change the certificate in the MyQ web administration";
  }
  return "";
}

}  // namespace quorvane::discover
