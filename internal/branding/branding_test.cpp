#include "branding/branding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "embed/embed.h"

namespace quorvane::branding {
namespace {

std::string MonogramOf(std::string_view label, int hue, std::string_view letter) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 48 48\" role=\"img\" aria-label=\"" +
         std::string(label) + "\"><rect width=\"48\" height=\"48\" rx=\"10\" fill=\"hsl(" + std::to_string(hue) +
         ", 55%, 42%)\"/><text x=\"24\" y=\"31\" font-family=\"system-ui,Segoe UI,Arial,sans-serif\" "
         "font-size=\"22\" font-weight=\"600\" fill=\"#ffffff\" text-anchor=\"middle\">" +
         std::string(letter) + "</text></svg>";
}

TEST(BrandingTest, LabelOfFixedAndOtherNames) {
  const struct {
    std::string_view name, input, want;
  } kCases[] = {
      {.name = "fixed label", .input = "letsencrypt", .want = "Let's Encrypt"},
      {.name = "case and blanks folded", .input = " NGINX-SSH ", .want = "NGINX"},
      {.name = "empty", .input = "", .want = "?"},
      {.name = "blanks only", .input = "  ", .want = "?"},
      {.name = "capitalised", .input = "acme-dns", .want = "Acme-dns"},
      {.name = "rest lower-cased", .input = "ACME-DNS", .want = "Acme-dns"},
      {.name = "letter outside ASCII", .input = "ärzte", .want = "Ärzte"},
      {.name = "upper-case letter outside ASCII", .input = "ÉCOLE", .want = "École"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Label(c.input), c.want);
  }
}

TEST(BrandingTest, SlugFollowsTheLogoTable) {
  const struct {
    std::string_view name, input, want;
  } kCases[] = {
      {.name = "own name", .input = "gitea", .want = "gitea"},
      {.name = "shared logo", .input = "lightsail", .want = "amazonaws"},
      {.name = "operating system", .input = "os-debian", .want = "debian"},
      {.name = "line icon", .input = "truststore", .want = "lucide-pfx"},
      {.name = "named although no file", .input = "keycloak", .want = "keycloak"},
      {.name = "normalised", .input = " Tomcat ", .want = "apachetomcat"},
      {.name = "not in the table", .input = "acme-dns", .want = ""},
      {.name = "logo name itself is no code", .input = "amazonaws", .want = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Slug(c.input), c.want);
  }
}

TEST(BrandingTest, MonogramIsByteExact) {
  const struct {
    std::string_view name, input;
    std::string want;
  } kCases[] = {
      {.name = "plain name", .input = "acme-dns", .want = MonogramOf("Acme-dns", 137, "A")},
      {.name = "empty name", .input = "", .want = MonogramOf("?", 61, "?")},
      {.name = "angle bracket in label and letter", .input = "<x", .want = MonogramOf("&lt;x", 193, "&lt;")},
      {.name = "double quote in label", .input = "a\"b", .want = MonogramOf("A&quot;b", 280, "A")},
      {.name = "letter outside ASCII", .input = "Ärzte", .want = MonogramOf("Ärzte", 209, "Ä")},
      {.name = "fixed label, hue of the code", .input = "zerossl", .want = MonogramOf("ZeroSSL", 95, "Z")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Monogram(c.input), c.want);
  }
}

TEST(BrandingTest, MonogramIgnoresCaseAndSurroundingBlanks) {
  EXPECT_EQ(Monogram(" KeyCloak\t"), Monogram("keycloak"));
  EXPECT_NE(Monogram("keycloak"), Monogram("keycloak2"));
}

TEST(BrandingTest, LogoGivesTheFileOrTheMonogram) {
  const auto file = [](std::string_view name) {
    const auto data = embed::Open("logos/" + std::string(name) + ".svg");
    return data ? std::string(*data) : std::string();
  };
  const struct {
    std::string_view name, input;
    bool real;
    std::string want;
  } kCases[] = {
      {.name = "shared logo", .input = " Route53 ", .real = true, .want = file("amazonaws")},
      {.name = "own mark", .input = "letsencrypt", .real = true, .want = file("letsencrypt")},
      {.name = "line icon", .input = "webhook", .real = true, .want = file("lucide-webhook")},
      {.name = "table names a logo without file", .input = "keycloak", .real = false, .want = Monogram("keycloak")},
      {.name = "no file for zerossl", .input = "ZeroSSL", .real = false, .want = Monogram("zerossl")},
      {.name = "unknown name", .input = "acme-dns", .real = false, .want = Monogram("acme-dns")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = Logo(c.input);
    EXPECT_EQ(got.Real, c.real);
    EXPECT_FALSE(got.SVG.empty());
    EXPECT_EQ(got.SVG, c.want);
  }
}

TEST(BrandingTest, EmbedsExactlyTheLogoFiles) {
  // Every logo name of the table except keycloak and zerossl, and three the
  // table does not name.
  std::vector<std::string> want = {
      "akamai",        "alibabacloud",    "almalinux",       "alpinelinux",       "amazonaws",
      "apache",        "apachetomcat",    "caddy",           "centos",            "civo",
      "cloudflare",    "cockpit",         "cpanel",          "debian",            "deutschetelekom",
      "digitalocean",  "docker",          "dovecot",         "eclipsemosquitto",  "exoscale",
      "fallback",      "fedora",          "fortinet",        "gandi",             "gcore",
      "gitea",         "gitlab",          "glimmerant",      "godaddy",           "google",
      "googlecloud",   "grafana",         "hetzner",         "huawei",            "infomaniak",
      "ionos",         "letsencrypt",     "linux",           "lucide-badge-check", "lucide-file",
      "lucide-pfx",    "lucide-script",   "lucide-service",  "lucide-ssh",        "lucide-template",
      "lucide-webhook", "mailstore",      "mariadb",         "microsoft",         "microsoftazure",
      "microsoftexchange", "mysql",       "namecheap",       "namesilo",          "netcup",
      "netlify",       "nginx",           "openstack",       "opensuse",          "opnsense",
      "oracle",        "ovh",             "plesk",           "porkbun",           "postgresql",
      "proxmox",       "prtg",            "quorvane",        "redhat",            "rockylinux",
      "scaleway",      "scriptrunner",    "suse",            "traefikproxy",      "ubuntu",
      "vercel",        "vultr",           "webmin",          "windows",           "yandexcloud",
  };
  for (auto& name : want) name += ".svg";
  std::sort(want.begin(), want.end());
  EXPECT_EQ(embed::List("logos"), want);
}

TEST(BrandingTest, EveryEmbeddedLogoIsAnSVGDocument) {
  const auto names = embed::List("logos");
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const auto data = embed::Open("logos/" + name);
    ASSERT_TRUE(data.has_value());
    pugi::xml_document doc;
    const auto parsed = doc.load_buffer(data->data(), data->size());
    EXPECT_TRUE(parsed) << parsed.description();
    const auto root = doc.document_element();
    EXPECT_STREQ(root.name(), "svg");
    EXPECT_STREQ(root.attribute("xmlns").value(), "http://www.w3.org/2000/svg");
    EXPECT_FALSE(std::string_view(root.attribute("viewBox").value()).empty());
  }
}

TEST(BrandingTest, MonogramIsWellFormedWithAwkwardLabels) {
  for (const std::string_view name : {"a&b", "<x>", "\"q\"", ""}) {
    SCOPED_TRACE(std::string(name));
    pugi::xml_document doc;
    const std::string svg = Monogram(name);
    ASSERT_TRUE(doc.load_buffer(svg.data(), svg.size()));
    EXPECT_EQ(doc.document_element().attribute("aria-label").value(), Label(name));
  }
}

}  // namespace
}  // namespace quorvane::branding
