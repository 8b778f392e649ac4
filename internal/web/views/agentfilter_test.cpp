#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/views/agents.h"

namespace quorvane::web::views {
namespace {

AgentQuery Q(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  AgentQuery q;
  for (const auto& [k, v] : pairs) q[k].push_back(v);
  return q;
}

TEST(AgentFilterTest, Parse) {
  const std::string long150(150, 'x');
  // A two-byte character across the 100-byte mark is left out whole.
  const std::string split = std::string(99, 'x') + "\u00e9";
  const struct {
    std::string_view name;
    AgentQuery query;
    AgentFilter want;
  } kCases[] = {
      {"empty", {}, {}},
      {"search trimmed", Q({{"q", "  web 1 "}}), {.Q = "web 1"}},
      {"search cut to 100 bytes", Q({{"q", long150}}), {.Q = std::string(100, 'x')}},
      {"search cut before a split character", Q({{"q", split}}), {.Q = std::string(99, 'x')}},
      {"search of 100 bytes ending in a whole character", Q({{"q", std::string(98, 'x') + "\u00e9y"}}),
       {.Q = std::string(98, 'x') + "\u00e9"}},
      {"search of spaces is none", Q({{"q", "    "}}), {}},
      {"first value only", Q({{"q", "a"}, {"q", "b"}, {"status", "offline"}, {"status", "online"}}),
       {.Q = "a", .Status = "offline"}},
      {"status and os exact", Q({{"status", "update"}, {"os", "linux"}}), {.Status = "update", .OS = "linux"}},
      {"status case", Q({{"status", "Online"}}), {}},
      {"status with space", Q({{"status", " online"}}), {}},
      {"os case", Q({{"os", "Windows"}}), {}},
      {"sort number is the default", Q({{"sort", "number"}}), {}},
      {"sort -number is descending", Q({{"sort", "-number"}}), {.Desc = true}},
      {"sort -bogus is the default", Q({{"sort", "-bogus"}}), {}},
      {"lone dash is the default", Q({{"sort", "-"}}), {}},
      {"sort version", Q({{"sort", "version"}}), {.Sort = "version"}},
      {"sort -version", Q({{"sort", "-version"}}), {.Sort = "version", .Desc = true}},
      {"sort case", Q({{"sort", "Seen"}}), {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AgentFilter got = ParseAgentFilter(c.query);
    EXPECT_TRUE(got == c.want) << got.URL() << " wanted " << c.want.URL();
  }
}

TEST(AgentFilterTest, ParseServices) {
  AgentQuery q;
  q["svc"] = {" nginx ", "nginx", std::string(41, 'k'), "   ", std::string(40, 'k')};
  for (int i = 0; i < 25; ++i) q["svc"].push_back("s" + std::to_string(i));
  AgentFilter f = ParseAgentFilter(q);
  ASSERT_EQ(f.Services.size(), 20u);
  EXPECT_EQ(f.Services[0], "nginx");
  EXPECT_EQ(f.Services[1], std::string(40, 'k'));
  EXPECT_EQ(f.Services[2], "s0");
  EXPECT_EQ(f.Services[19], "s17");
}

TEST(AgentFilterTest, EmptyFilter) {
  AgentFilter f = ParseAgentFilter({});
  EXPECT_FALSE(f.Active());
  EXPECT_EQ(f.SortKey(), "number");
  EXPECT_EQ(f.SortState("number"), "ascending");
  EXPECT_EQ(f.URL(), "/agents");
  EXPECT_TRUE(f.HiddenFields().empty());
  EXPECT_EQ(f.Reset(), "/agents");
}

TEST(AgentFilterTest, Addresses) {
  const AgentFilter full{.Q = "web", .OS = "linux", .Services = {"nginx", "iis"}, .Sort = "seen", .Desc = true};
  EXPECT_EQ(full.URL(), "/agents?os=linux&q=web&sort=-seen&svc=nginx&svc=iis");
  EXPECT_TRUE(full.Active());
  EXPECT_EQ(full.Reset(), "/agents?sort=-seen");
  EXPECT_EQ(full.WithStatus("offline"), "/agents?os=linux&q=web&sort=-seen&status=offline&svc=nginx&svc=iis");
  EXPECT_EQ(full.WithOS(""), "/agents?q=web&sort=-seen&svc=nginx&svc=iis");
  EXPECT_EQ(full.ToggleService("nginx"), "/agents?os=linux&q=web&sort=-seen&svc=iis");
  EXPECT_EQ(full.ToggleService("apache"), "/agents?os=linux&q=web&sort=-seen&svc=nginx&svc=iis&svc=apache");
  EXPECT_EQ(full.Services.size(), 2u) << "methods work on copies";
  EXPECT_EQ((AgentFilter{.Services = {"nginx"}}).ToggleService("nginx"), "/agents");
  EXPECT_EQ((AgentFilter{.Services = {"nginx"}, .Sort = "host"}).ToggleService("nginx"), "/agents?sort=host");
  EXPECT_EQ((AgentFilter{.Q = "a b&c/é"}).URL(), "/agents?q=a+b%26c%2F%C3%A9");
  EXPECT_TRUE((AgentFilter{.Sort = "host"}).HiddenFields().size() == 1);
  EXPECT_FALSE((AgentFilter{.Sort = "host"}).Active());

  auto pairs = [](const std::vector<AgentQueryField>& fields) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : fields) out.emplace_back(h.Name, h.Value);
    return out;
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(pairs(full.HiddenFields()), (Pairs{{"os", "linux"}, {"svc", "nginx"}, {"svc", "iis"}, {"sort", "-seen"}}));
  EXPECT_EQ(pairs(AgentFilter{.Q = "x", .Status = "online", .OS = "windows", .Services = {"b", "a"}, .Sort = "os"}
                      .HiddenFields()),
            (Pairs{{"status", "online"}, {"os", "windows"}, {"svc", "b"}, {"svc", "a"}, {"sort", "os"}}));
}

TEST(AgentFilterTest, SortBy) {
  const struct {
    std::string_view name;
    AgentFilter from;
    std::string key;
    std::string want;
  } kCases[] = {
      {"number from default goes descending", {}, "number", "/agents?sort=-number"},
      {"number from descending goes default", {.Desc = true}, "number", "/agents"},
      {"host starts ascending", {}, "host", "/agents?sort=host"},
      {"same head flips", {.Sort = "host"}, "host", "/agents?sort=-host"},
      {"seen starts descending", {}, "seen", "/agents?sort=-seen"},
      {"services starts descending", {.Sort = "host", .Desc = true}, "services", "/agents?sort=-services"},
      {"deployments flips to ascending", {.Sort = "deployments", .Desc = true}, "deployments",
       "/agents?sort=deployments"},
      {"filters kept", {.Status = "offline", .Sort = "os"}, "status", "/agents?sort=status&status=offline"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.from.SortBy(c.key), c.want);
  }
  const AgentFilter desc{.Sort = "seen", .Desc = true};
  EXPECT_EQ(desc.SortState("seen"), "descending");
  EXPECT_EQ(desc.SortState("number"), "");
}

TEST(AgentRowOSTest, FamilyLabelLogo) {
  const struct {
    std::string_view name;
    std::string platform, osName;
    std::string family, label, logo;
  } kCases[] = {
      {"platform windows", "Windows-amd64", "", "windows", "Windows", "os-windows"},
      {"platform linux wins over name", "linux-arm", "Microsoft Windows Server 2022", "linux",
       "Microsoft Windows Server 2022", "os-windows"},
      {"name windows", "", "Windows 11 Pro", "windows", "Windows 11 Pro", "os-windows"},
      {"named system is linux", "freebsd", "Debian GNU/Linux 12", "linux", "Debian GNU/Linux 12", "os-debian"},
      {"opensuse before suse", "", "openSUSE Leap 15.5", "linux", "openSUSE Leap 15.5", "os-opensuse"},
      {"red hat", "", "Red Hat Enterprise Linux 9", "linux", "Red Hat Enterprise Linux 9", "os-redhat"},
      {"rhel", "", "RHEL 8", "linux", "RHEL 8", "os-redhat"},
      {"rocky", "", "Rocky Linux 9", "linux", "Rocky Linux 9", "os-rockylinux"},
      {"alpine", "", "Alpine Linux v3.19", "linux", "Alpine Linux v3.19", "os-alpinelinux"},
      {"unknown name falls back", "", "Gentoo", "linux", "Gentoo", "os-linux"},
      {"nothing", "darwin", "", "", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AgentRow row{.Platform = c.platform, .OSName = c.osName};
    EXPECT_EQ(row.OSFamily(), c.family);
    EXPECT_EQ(row.OSLabel(), c.label);
    EXPECT_EQ(row.OSLogo(), c.logo);
  }
}

TEST(AgentRowOSTest, ShownServicesAndTitle) {
  AgentRow row{.Services = {{"a", "A"}, {"b", "B"}, {"c", "C"}, {"d", "D"}, {"e", "E"}}};
  const AgentFilter f{.Services = {"d", "b"}};
  auto kinds = [](const std::vector<AgentService>& v) {
    std::string out;
    for (const auto& s : v) out += s.Kind;
    return out;
  };
  auto r = row.ShownServices(f, 4);
  EXPECT_EQ(kinds(r.Shown), "bdac");
  EXPECT_EQ(r.More, 1);
  r = row.ShownServices(f, 5);
  EXPECT_EQ(kinds(r.Shown), "bdace");
  EXPECT_EQ(r.More, 0);
  r = row.ShownServices({}, 0);
  EXPECT_TRUE(r.Shown.empty());
  EXPECT_EQ(r.More, 5);
  EXPECT_EQ(kinds(row.Services), "abcde") << "the row stays unchanged";
  EXPECT_EQ(row.ServiceTitle([](const AgentService& s) { return s.Label + "!"; }), "A!, B!, C!, D!, E!");
  EXPECT_EQ(AgentRow{}.ServiceTitle([](const AgentService& s) { return s.Label; }), "");
}

}  // namespace
}  // namespace quorvane::web::views
