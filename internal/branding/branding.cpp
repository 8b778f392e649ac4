#include "branding/branding.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/strings.h"
#include "embed/embed.h"

namespace quorvane::branding {
namespace {

using Entry = std::pair<std::string_view, std::string_view>;

constexpr std::array kLabels = {
    Entry{"letsencrypt", "Let's Encrypt"},
    Entry{"zerossl", "ZeroSSL"},
    Entry{"buypass", "Buypass"},
    Entry{"google", "Google"},
    Entry{"cloudflare", "Cloudflare"},
    Entry{"hetzner", "Hetzner"},
    Entry{"route53", "Route 53"},
    Entry{"nginx", "NGINX"},
    Entry{"apache", "Apache"},
    Entry{"nginx-ssh", "NGINX"},
    Entry{"apache-ssh", "Apache"},
    Entry{"iis", "IIS"},
    Entry{"httpsys", "HTTP.sys"},
    Entry{"certstore", "Windows"},
    Entry{"fortigate", "FortiGate"},
    Entry{"exchange", "Exchange"},
    Entry{"file", "File"},
    Entry{"pfx", "PFX"},
    Entry{"script", "Script"},
    Entry{"webhook", "Webhook"},
    Entry{"ssh", "SSH"},
    Entry{"template", "Template"},
    Entry{"traefik", "Traefik"},
    Entry{"haproxy", "HAProxy"},
    Entry{"service", "Service"},
    Entry{"mailstore", "MailStore Server"},
    Entry{"prtg", "PRTG"},
    Entry{"scriptrunner", "ScriptRunner"},
    Entry{"glimmerant", "Glimmerant"},
    Entry{"certified-app", "Certified application"},
    Entry{"postfix", "Postfix"},
    Entry{"lighttpd", "lighttpd"},
    Entry{"openldap", "OpenLDAP"},
};

// Codes that show the logo of their own name.
constexpr std::array<std::string_view, 45> kOwnLogos = {
    "quorvane", "glimmerant", "letsencrypt", "zerossl",   "google",   "cloudflare", "hetzner",    "digitalocean",
    "godaddy",  "ionos",      "ovh",         "vultr",     "namecheap", "porkbun",   "scaleway",   "gandi",
    "netlify",  "vercel",     "infomaniak",  "netcup",    "civo",     "cpanel",     "exoscale",   "gcore",
    "namesilo", "plesk",      "yandexcloud", "nginx",     "apache",   "caddy",      "dovecot",    "postgresql",
    "mysql",    "mariadb",    "proxmox",     "grafana",   "keycloak", "gitlab",     "webmin",     "cockpit",
    "docker",   "mailstore",  "prtg",        "scriptrunner", "gitea",
};

// Codes that show another code's logo: code, logo name.
constexpr std::array<Entry, 59> kSharedLogos = {
    Entry{"certified-app", "lucide-badge-check"},
    Entry{"googletrust", "google"},
    Entry{"route53", "amazonaws"},
    Entry{"lightsail", "amazonaws"},
    Entry{"gcloud", "googlecloud"},
    Entry{"googledomains", "googlecloud"},
    Entry{"clouddns", "googlecloud"},
    Entry{"azuredns", "microsoftazure"},
    Entry{"azure", "microsoftazure"},
    Entry{"gandiv5", "gandi"},
    Entry{"oraclecloud", "oracle"},
    Entry{"os-oracle", "oracle"},
    Entry{"alidns", "alibabacloud"},
    Entry{"edgedns", "akamai"},
    Entry{"linode", "akamai"},
    Entry{"huaweicloud", "huawei"},
    Entry{"designate", "openstack"},
    Entry{"otc", "openstack"},
    Entry{"vkcloud", "openstack"},
    Entry{"yandex", "yandexcloud"},
    Entry{"yandex360", "yandexcloud"},
    Entry{"exec", "lucide-script"},
    Entry{"script", "lucide-script"},
    Entry{"httpreq", "lucide-webhook"},
    Entry{"webhook", "lucide-webhook"},
    Entry{"rfc2136", "lucide-ssh"},
    Entry{"ssh", "lucide-ssh"},
    Entry{"manual", "lucide-file"},
    Entry{"file", "lucide-file"},
    Entry{"os-windows", "windows"},
    Entry{"iis", "windows"},
    Entry{"httpsys", "windows"},
    Entry{"rdp", "windows"},
    Entry{"winrm", "windows"},
    Entry{"os-linux", "linux"},
    Entry{"os-debian", "debian"},
    Entry{"os-ubuntu", "ubuntu"},
    Entry{"os-redhat", "redhat"},
    Entry{"os-suse", "suse"},
    Entry{"os-opensuse", "opensuse"},
    Entry{"os-almalinux", "almalinux"},
    Entry{"os-rockylinux", "rockylinux"},
    Entry{"os-centos", "centos"},
    Entry{"os-fedora", "fedora"},
    Entry{"os-alpinelinux", "alpinelinux"},
    Entry{"nginx-ssh", "nginx"},
    Entry{"apache-ssh", "apache"},
    Entry{"certstore", "microsoft"},
    Entry{"mssql", "microsoft"},
    Entry{"truststore", "lucide-pfx"},
    Entry{"pfx", "lucide-pfx"},
    Entry{"fortigate", "fortinet"},
    Entry{"exchange", "microsoftexchange"},
    Entry{"traefik", "traefikproxy"},
    Entry{"proxmox-backup", "proxmox"},
    Entry{"tomcat", "apachetomcat"},
    Entry{"mosquitto", "eclipsemosquitto"},
    Entry{"service", "lucide-service"},
    Entry{"template", "lucide-template"},
};

// Maps every code point with the simple case mapping; bytes that are no
// valid UTF-8 stay as they are.
template <class Map>
std::string MapRunes(std::string_view s, Map map, std::size_t limit = std::string_view::npos) {
  std::string out;
  out.reserve(s.size());
  std::size_t runes = 0;
  while (!s.empty()) {
    const auto rune = base::DecodeUTF8(s);
    if (!rune) {
      out.push_back(s.front());
      s.remove_prefix(1);
    } else {
      base::AppendUTF8(out, runes < limit ? map(rune->Rune) : rune->Rune);
      s.remove_prefix(rune->Size);
    }
    ++runes;
  }
  return out;
}

char32_t LowerRune(char32_t r) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))); }
char32_t UpperRune(char32_t r) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))); }

std::string Normalize(std::string_view name) { return MapRunes(base::TrimSpace(name), LowerRune); }

// The first character in upper case followed by the rest unchanged.
std::string UpperFirst(std::string_view s) { return MapRunes(s, UpperRune, 1); }

// The first character of s: one UTF-8 sequence, or one byte when s does
// not begin with valid UTF-8.
std::string_view FirstCharacter(std::string_view s) {
  if (s.empty()) return s;
  const auto rune = base::DecodeUTF8(s);
  return s.substr(0, rune ? rune->Size : 1);
}

std::uint32_t FNV1a32(std::string_view bytes) {
  std::uint32_t hash = 2166136261u;
  for (const unsigned char c : bytes) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

// Escapes the four characters that matter inside the monogram's attribute
// and text; nothing else is replaced.
std::string EscapeMonogramText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string LabelOfNormalized(std::string_view normalized) {
  for (const auto& [code, label] : kLabels) {
    if (code == normalized) return std::string(label);
  }
  if (normalized.empty()) return "?";
  return UpperFirst(normalized);
}

std::string SlugOfNormalized(std::string_view normalized) {
  if (std::find(kOwnLogos.begin(), kOwnLogos.end(), normalized) != kOwnLogos.end()) return std::string(normalized);
  for (const auto& [code, logo] : kSharedLogos) {
    if (code == normalized) return std::string(logo);
  }
  return "";
}

std::string MonogramOfNormalized(std::string_view normalized) {
  const std::string label = LabelOfNormalized(normalized);
  const std::string letter = UpperFirst(FirstCharacter(label));
  const std::uint32_t hue = FNV1a32(normalized) % 360u;
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 48 48\" role=\"img\" aria-label=\"{}\">"
      "<rect width=\"48\" height=\"48\" rx=\"10\" fill=\"hsl({}, 55%, 42%)\"/>"
      "<text x=\"24\" y=\"31\" font-family=\"system-ui,Segoe UI,Arial,sans-serif\" font-size=\"22\" "
      "font-weight=\"600\" fill=\"#ffffff\" text-anchor=\"middle\">{}</text></svg>",
      EscapeMonogramText(label), hue, EscapeMonogramText(letter));
}

}  // namespace

std::string Label(std::string_view name) { return LabelOfNormalized(Normalize(name)); }

std::string Slug(std::string_view name) { return SlugOfNormalized(Normalize(name)); }

LogoImage Logo(std::string_view name) {
  const std::string normalized = Normalize(name);
  const std::string slug = SlugOfNormalized(normalized);
  if (!slug.empty()) {
    if (const auto file = embed::Open("logos/" + slug + ".svg")) return {.SVG = std::string(*file), .Real = true};
  }
  return {.SVG = MonogramOfNormalized(normalized), .Real = false};
}

std::string Monogram(std::string_view name) { return MonogramOfNormalized(Normalize(name)); }

}  // namespace quorvane::branding
