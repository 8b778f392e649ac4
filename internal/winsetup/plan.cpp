#include "winsetup/plan.h"

#include <array>
#include <filesystem>
#include <fmt/format.h>
#include <system_error>

#include "base/file.h"
#include "base/hostport.h"
#include "base/strings.h"

namespace quorvane::winsetup {

namespace fs = std::filesystem;

namespace {

constexpr std::array kActionNames{
    std::pair{Action::Fresh, "fresh"},
    std::pair{Action::Overwrite, "overwrite"},
    std::pair{Action::KeepNewer, "keep-newer"},
};

// A folder the installation may live in: not empty, no drive root, no
// protected system folder.
bool usableDir(std::string_view dir, const std::vector<std::string>& protected_dirs) {
  if (dir.empty()) return false;
  const std::string clean = cleanPath(dir);
  if (parentOf(clean) == clean) return false;
  for (const auto& p : protected_dirs) {
    if (sameFile(clean, p)) return false;
  }
  return true;
}

bool dirExists(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The program path as ServiceExeOf finds it, on a trimmed command.
std::string_view exeOfTrimmed(std::string_view cmd) {
  if (cmd.starts_with('"')) {
    std::string_view rest = cmd.substr(1);
    return rest.substr(0, rest.find('"'));
  }
  const std::string lower = base::ToLowerASCII(cmd);
  if (auto at = lower.find(".exe"); at != std::string::npos) return cmd.substr(0, at + 4);
  return cmd;
}

// IPv4 dotted quad into four bytes.
std::optional<std::array<int, 4>> parseIPv4(std::string_view s) {
  std::array<int, 4> out{};
  auto parts = base::Split(s, ".");
  if (parts.size() != 4) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i) {
    if (parts[i].empty() || parts[i].size() > 3) return std::nullopt;
    int v = 0;
    for (char c : parts[i]) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return std::nullopt;
    out[i] = v;
  }
  return out;
}

// IPv6 text (with "::" and an optional IPv4 tail) into sixteen bytes.
std::optional<std::array<int, 16>> parseIPv6(std::string_view s) {
  if (auto pct = s.find('%'); pct != std::string_view::npos) s = s.substr(0, pct);
  std::array<int, 16> out{};
  std::vector<int> head, tail;
  bool gap = false;
  auto dbl = s.find("::");
  std::string_view left = s, right;
  if (dbl != std::string_view::npos) {
    gap = true;
    left = s.substr(0, dbl);
    right = s.substr(dbl + 2);
    if (right.find("::") != std::string_view::npos) return std::nullopt;
  }
  auto groups = [](std::string_view part, std::vector<int>& into) -> bool {
    if (part.empty()) return true;
    for (auto g : base::Split(part, ":")) {
      if (g.find('.') != std::string_view::npos) {
        auto v4 = parseIPv4(g);
        if (!v4) return false;
        into.push_back((*v4)[0] << 8 | (*v4)[1]);
        into.push_back((*v4)[2] << 8 | (*v4)[3]);
        continue;
      }
      if (g.empty() || g.size() > 4) return false;
      int v = 0;
      for (char c : g) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return false;
        v = v * 16 + d;
      }
      into.push_back(v);
    }
    return true;
  };
  if (!groups(left, head) || !groups(right, tail)) return std::nullopt;
  const std::size_t n = head.size() + tail.size();
  if ((gap && n > 7) || (!gap && n != 8)) return std::nullopt;
  std::vector<int> all = head;
  all.resize(8 - tail.size(), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = all[i] >> 8;
    out[2 * i + 1] = all[i] & 0xff;
  }
  return out;
}

// Loopback or unspecified addresses, which a browser on this computer
// reaches as localhost.
bool isLocalIP(std::string_view host) {
  if (auto v4 = parseIPv4(host)) {
    return (*v4)[0] == 127 || *v4 == std::array<int, 4>{0, 0, 0, 0};
  }
  auto v6 = parseIPv6(host);
  if (!v6) return false;
  const auto& b = *v6;
  bool zero10 = true;
  for (int i = 0; i < 10; ++i) zero10 = zero10 && b[i] == 0;
  if (zero10 && b[10] == 0xff && b[11] == 0xff) return b[12] == 127 || (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0);
  bool zero15 = zero10 && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
  return zero15 && (b[15] == 0 || b[15] == 1);
}

std::string joinUnder(const fs::path& base, std::string_view p) {
  fs::path q = base::PathFromUTF8(p);
  if (q.is_relative()) q = base / q;
  return base::UTF8Of(q.lexically_normal().make_preferred());
}

}  // namespace

std::string_view ActionName(Action action) {
  for (const auto& [a, name] : kActionNames) {
    if (a == action) return name;
  }
  return "unknown";
}

std::string ConfigPath(const Inventory& inv) {
  if (!inv.ServiceConfig.empty()) {
    const fs::path p = base::PathFromUTF8(inv.ServiceConfig);
    if (p.is_absolute() && dirExists(p.parent_path())) return base::UTF8Of(p.lexically_normal().make_preferred());
  }
  return base::UTF8Of((base::PathFromUTF8(inv.Dir) / "config.yaml").make_preferred());
}

std::string Target(std::string_view default_dir, const std::vector<std::string>& protected_dirs,
                   const Inventory& inv) {
  if (!inv.ServiceExe.empty() && inv.ServiceDirOK) {
    const std::string dir = parentOf(inv.ServiceExe);
    if (usableDir(dir, protected_dirs)) return dir;
  }
  if (inv.AppsDirOK && usableDir(inv.AppsDir, protected_dirs)) return cleanPath(inv.AppsDir);
  return std::string(default_dir);
}

Action Decide(std::string_view exe, const Ver& payload, bool allow_downgrade, const Inventory& inv) {
  if (!inv.ServicePresent && !inv.ExePresent) return Action::Fresh;
  if (inv.ServicePresent && inv.ExePresent && !inv.ServiceDisabled && sameFile(inv.ServiceExe, exe) &&
      inv.Installed > payload && !allow_downgrade) {
    return Action::KeepNewer;
  }
  return Action::Overwrite;
}

std::string ServiceExeOf(std::string_view command) {
  return std::string(exeOfTrimmed(base::TrimSpace(command)));
}

std::string ConfigOf(std::string_view command) {
  std::string_view cmd = base::TrimSpace(command);
  const std::string_view exe = exeOfTrimmed(cmd);
  std::string_view rest = cmd;
  if (cmd.starts_with('"')) {
    if (rest.substr(1).starts_with(exe)) rest.remove_prefix(1 + exe.size());
    if (rest.starts_with('"')) rest.remove_prefix(1);
  } else if (rest.starts_with(exe)) {
    rest.remove_prefix(exe.size());
  }
  const auto args = splitArgs(rest);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!a.starts_with('-')) continue;
    while (a.starts_with('-')) a.remove_prefix(1);
    const auto eq = a.find('=');
    if (a.substr(0, eq) != "config") continue;
    if (eq != std::string_view::npos) return std::string(a.substr(eq + 1));
    if (i + 1 < args.size()) return args[i + 1];
  }
  return "";
}

std::vector<std::string> splitArgs(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool present = false, quoted = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\') {
      std::size_t n = 0;
      while (i < text.size() && text[i] == '\\') {
        ++n;
        ++i;
      }
      if (i < text.size() && text[i] == '"') {
        cur.append(n / 2, '\\');
        if (n % 2 == 1) {
          cur += '"';
          ++i;
        }
        // an even run leaves the quote to switch quoting below
      } else {
        cur.append(n, '\\');
      }
      present = true;
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      present = true;
      ++i;
      continue;
    }
    if ((c == ' ' || c == '\t') && !quoted) {
      if (present) out.push_back(std::move(cur));
      cur.clear();
      present = false;
      ++i;
      continue;
    }
    cur += c;
    present = true;
    ++i;
  }
  if (present) out.push_back(std::move(cur));
  return out;
}

bool imageNamed(std::string_view image, std::string_view program) {
  const std::string img = base::ToLowerASCII(image);
  const std::string prog = base::ToLowerASCII(program);
  return img == prog || (img.size() > prog.size() && img.starts_with(prog) && img[prog.size()] == '.');
}

ServerFacts ServerOf(std::string_view path, const config::Environment& env) {
  ServerFacts facts;
  config::Config cfg;
  bool have = false;
  auto defaults = config::Load("", env);
  if (!defaults) {
    facts.LoadErr = defaults.error();
  } else {
    cfg = std::move(*defaults);
    have = true;
    std::error_code ec;
    if (!path.empty() && fs::exists(base::PathFromUTF8(path), ec)) {
      auto loaded = config::Load(path, env);
      if (loaded) {
        cfg = std::move(*loaded);
      } else {
        facts.LoadErr = loaded.error();
        cfg = config::Default();
      }
    }
  }
  const fs::path dir = base::PathFromUTF8(path).parent_path();
  if (have) {
    facts.Listen = cfg.Server.HTTPAddr;
    facts.HTTPS = cfg.Server.ServesHTTPS();
    facts.AgentAddr = cfg.Agent.ListenAddr;
    facts.DataDir = cfg.Server.DataDir.empty() ? base::UTF8Of(dir) : joinUnder(dir, cfg.Server.DataDir);
    const std::string db = config::DatabaseFile(cfg.Database.DSN);
    if (!db.empty()) facts.Database = joinUnder(dir, db);
    if (!cfg.Server.HTTPAddrSet && !facts.Database.empty() && isFile(facts.Database)) facts.Listen = ":8080";
  }
  if (facts.Listen.empty()) facts.Listen = "127.0.0.1:443";
  return facts;
}

std::string WebURL(std::string_view listen, bool https) {
  std::string host = "127.0.0.1", port = "443";
  if (auto hp = base::SplitHostPort(listen); hp && !hp->Port.empty()) {
    host = hp->Host;
    port = hp->Port;
  }
  if (host.empty() || base::EqualFoldASCII(host, "localhost") || isLocalIP(host)) {
    host = https ? "localhost" : "127.0.0.1";
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("{}://{}:{}/", https ? "https" : "http", host, port);
}

std::string LoopbackURL(std::string_view url) {
  const auto sep = url.find("://");
  if (sep != std::string_view::npos) {
    const std::string scheme = base::ToLowerASCII(url.substr(0, sep));
    std::string_view authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    auto hp = base::SplitHostPort(authority);
    if ((scheme == "http" || scheme == "https") && hp && !hp->Port.empty()) {
      return fmt::format("{}://{}:{}/", scheme, scheme == "https" ? "localhost" : "127.0.0.1", hp->Port);
    }
  }
  return WebURL("127.0.0.1:443", false);
}

int portOf(std::string_view addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) return 0;
  return base::ParsePort(hp->Port, base::PortZero::AnyPort).value_or(0);
}

bool isFile(std::string_view path) {
  if (path.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(base::PathFromUTF8(path), ec);
}

std::string cleanerScript(int pid, std::string_view file, std::string_view folder) {
  auto quote = [](std::string_view s) {
    std::string out = "'";
    for (char c : s) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out + "'";
  };
  const std::string f = quote(file), d = quote(folder);
  return fmt::format(
      "Wait-Process -Id {0} -ErrorAction SilentlyContinue; foreach ($i in 1..20) {{ if (-not (Test-Path "
      "-LiteralPath {1})) {{ break }}; Remove-Item -LiteralPath {1} -Force -ErrorAction SilentlyContinue; if "
      "(Test-Path -LiteralPath {1}) {{ Start-Sleep -Milliseconds 500 }} }}; if (-not (Get-ChildItem -LiteralPath "
      "{2} -Force -ErrorAction SilentlyContinue)) {{ Remove-Item -LiteralPath {2} -Force -ErrorAction "
      "SilentlyContinue }}",
      pid, f, d);
}

}  // namespace quorvane::winsetup
