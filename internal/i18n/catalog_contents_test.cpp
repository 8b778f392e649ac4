// Checks the two catalogue files the programs carry against the fixed key
// list (testdata/keys.txt) and against the keys the code names.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
#include "embed/embed.h"
#include "i18n/catalog.h"

namespace quorvane::i18n {
namespace {

namespace fs = std::filesystem;

fs::path PackageDir() { return fs::path(QV_PACKAGE_SOURCE_DIR); }
fs::path RepoRoot() { return PackageDir().parent_path().parent_path(); }

std::vector<std::string> KeyList() {
  auto text = base::ReadFile(PackageDir() / "testdata" / "keys.txt");
  EXPECT_TRUE(text.has_value()) << "testdata/keys.txt is readable";
  std::vector<std::string> keys;
  if (!text) return keys;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty()) keys.emplace_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return keys;
}

const std::set<std::string>& KeySet() {
  static const std::set<std::string> set = [] {
    auto keys = KeyList();
    return std::set<std::string>(keys.begin(), keys.end());
  }();
  return set;
}

struct LoadedFile {
  std::string lang;
  Catalog catalog;
  // Member keys in file order, read line by line: the files are written one
  // member per line so that a review diff shows one changed text per line.
  std::vector<std::string> order;
};

std::vector<std::string> MemberLines(std::string_view json) {
  std::vector<std::string> keys;
  std::size_t pos = 0;
  while (pos < json.size()) {
    auto end = json.find('\n', pos);
    if (end == std::string_view::npos) end = json.size();
    std::string_view line = json.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() > 3 && line.starts_with("  \"")) {
      const auto close = line.find("\": ", 3);
      if (close != std::string_view::npos) keys.emplace_back(line.substr(3, close - 3));
    }
  }
  return keys;
}

const std::vector<LoadedFile>& Files() {
  static const std::vector<LoadedFile> files = [] {
    std::vector<LoadedFile> out;
    for (const std::string lang : {"en", "de"}) {
      const auto data = embed::Open("locales/" + lang + ".json");
      EXPECT_TRUE(data.has_value()) << lang << " catalogue is embedded";
      if (!data) continue;
      auto parsed = ParseCatalog(*data);
      EXPECT_TRUE(parsed.has_value()) << lang << ": " << (parsed ? "" : parsed.error().Message());
      if (!parsed) continue;
      out.push_back({.lang = lang, .catalog = std::move(*parsed), .order = MemberLines(*data)});
    }
    return out;
  }();
  return files;
}

const Catalog* FileOf(std::string_view lang) {
  for (const auto& f : Files()) {
    if (f.lang == lang) return &f.catalog;
  }
  return nullptr;
}

TEST(CatalogContentsTest, KeySetEqualsList) {
  const auto& want = KeySet();
  ASSERT_EQ(want.size(), 2274u) << "testdata/keys.txt holds the full list";
  ASSERT_EQ(Files().size(), 2u);
  for (const auto& f : Files()) {
    SCOPED_TRACE(f.lang);
    for (const auto& key : want) {
      EXPECT_TRUE(f.catalog.contains(key)) << "missing " << key;
    }
    for (const auto& [key, text] : f.catalog) {
      EXPECT_TRUE(want.contains(key)) << "not in the list: " << key;
    }
  }
}

TEST(CatalogContentsTest, BothFilesListKeysInOneOrderOnePerLine) {
  ASSERT_EQ(Files().size(), 2u);
  const auto& en = Files()[0];
  const auto& de = Files()[1];
  EXPECT_EQ(en.order.size(), en.catalog.size()) << "one member per line in en.json";
  EXPECT_EQ(de.order.size(), de.catalog.size()) << "one member per line in de.json";
  EXPECT_EQ(en.order, de.order);
}

TEST(CatalogContentsTest, NoEmptyText) {
  for (const auto& f : Files()) {
    SCOPED_TRACE(f.lang);
    for (const auto& [key, text] : f.catalog) {
      const bool blank = std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
      EXPECT_FALSE(blank) << key;
    }
  }
}

// The arguments a text consumes, as printf does with explicit indexes: each
// verb takes the argument after the previous one unless %[n] names it.
struct Placeholders {
  std::set<std::pair<int, char>> used;  // (argument number, verb)
  std::string bad;                      // the first verb outside the catalogue's set
};

Placeholders PlaceholdersOf(std::string_view text) {
  Placeholders p;
  int next = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == '%') {
      i = j;
      continue;
    }
    if (j < text.size() && text[j] == '[') {
      const auto close = text.find(']', j);
      if (close == std::string_view::npos) {
        p.bad = std::string(text.substr(i));
        return p;
      }
      next = std::stoi(std::string(text.substr(j + 1, close - j - 1)));
      j = close + 1;
    }
    const char verb = j < text.size() ? text[j] : '\0';
    if (verb != 's' && verb != 'd' && p.bad.empty()) p.bad = std::string(text.substr(i, j - i + 1));
    p.used.insert({next, verb});
    ++next;
    i = j;
  }
  return p;
}

TEST(CatalogContentsTest, PlaceholderParserReadsIndexedForms) {
  const struct {
    std::string_view name, text;
    std::set<std::pair<int, char>> want;
  } kCases[] = {
      {.name = "plain", .text = "service %s: still not %s after %s", .want = {{1, 's'}, {2, 's'}, {3, 's'}}},
      {.name = "reordered",
       .text = "Dienst %[1]s: nach %[3]s noch immer nicht %[2]s",
       .want = {{1, 's'}, {2, 's'}, {3, 's'}}},
      {.name = "index then next", .text = "%[2]d of %s", .want = {{2, 'd'}, {3, 's'}}},
      {.name = "percent sign", .text = "100%% done: %d", .want = {{1, 'd'}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto p = PlaceholdersOf(c.text);
    EXPECT_EQ(p.used, c.want);
    EXPECT_EQ(p.bad, "");
  }
}

TEST(CatalogContentsTest, BothLanguagesConsumeTheSameArguments) {
  const Catalog* en = FileOf("en");
  const Catalog* de = FileOf("de");
  ASSERT_TRUE(en && de);
  for (const auto& [key, en_text] : *en) {
    const auto it = de->find(key);
    if (it == de->end()) continue;  // reported by KeySetEqualsList
    const auto want = PlaceholdersOf(en_text);
    const auto got = PlaceholdersOf(it->second);
    EXPECT_EQ(want.bad, "") << key << " (en) uses a verb other than %s and %d";
    EXPECT_EQ(got.bad, "") << key << " (de) uses a verb other than %s and %d";
    EXPECT_EQ(want.used, got.used) << key << ": en \"" << en_text << "\" de \"" << it->second << "\"";
  }
}

// A singular form stands in for its plural text: it has one, takes the
// same arguments, and its count comes first. It differs from its plural in
// at least one language: an English text without a noun ("%d expiring
// soon") may need a singular only for its German verb.
TEST(CatalogContentsTest, SingularFormsMatchTheirPlurals) {
  const std::string suffix(SingularKeySuffix());
  std::size_t singulars = 0;
  std::set<std::string> differing;
  for (const auto& f : Files()) {
    SCOPED_TRACE(f.lang);
    for (const auto& [key, text] : f.catalog) {
      if (!key.ends_with(suffix)) continue;
      const std::string plural = key.substr(0, key.size() - suffix.size());
      // Pairs whose plural has a key of its own.
      if (plural == "certs.agents" || plural == "cfg.pending") continue;
      ++singulars;
      const auto it = f.catalog.find(plural);
      ASSERT_NE(it, f.catalog.end()) << key << " has no plural " << plural;
      EXPECT_EQ(PlaceholdersOf(text).used, PlaceholdersOf(it->second).used) << key;
      EXPECT_TRUE(PlaceholdersOf(text).used.contains({1, 'd'}) || PlaceholdersOf(text).used.contains({1, 's'})) << key;
      if (text != it->second) differing.insert(key);
    }
  }
  EXPECT_EQ(singulars, 2u * 19u);
  EXPECT_EQ(differing.size(), 19u) << "a singular differs from its plural in one language at least";
}

TEST(CatalogContentsTest, FamilyCounts) {
  const struct {
    std::string_view prefix;
    std::size_t want;
  } kCases[] = {
      {"err.", 508},          {"err.deploy.", 179},   {"err.localca.", 31},  {"err.cfg.", 23},
      {"err.cert.", 21},      {"err.import.", 18},    {"err.cred.", 14},     {"err.notif.", 13},
      {"err.acme.", 68},      {"err.crl.", 11},       {"err.proxy.", 11},    {"err.project.", 9},
      {"err.setup.", 9},      {"err.dns.", 7},        {"err.scan.", 6},      {"err.install.", 5},
      {"err.name.", 9},       {"err.release.", 4},    {"err.ldap.", 4},      {"err.renew.", 3},
      {"err.self.", 3},       {"err.update.", 3},     {"err.ssh.", 2},       {"err.task.", 2},
      {"err.webroot.", 14},   {"err.http.", 7},      {"err.sys.", 2},
      {"msg.", 96},
      {"msg.audit.", 27},     {"msg.scan.", 26},      {"msg.deploy.", 15},   {"msg.install.", 15},
      {"msg.self.", 3},       {"msg.history.", 3},    {"msg.localca.", 2},   {"msg.agent.", 1},
      {"msg.crl.", 2},        {"msg.import.", 1},     {"msg.list.", 1},      {"deploy.", 186},
      {"notif.", 202},        {"agents.", 132},       {"apps.", 62},         {"found.", 47},
      {"localca.", 146},      {"crl.", 106},          {"cfg.", 125},         {"settings.", 65},
      {"audit.", 103},        {"update.", 32},        {"problem.", 18},      {"certs.", 30},
      {"detail.", 31},        {"form.", 29},          {"import.", 25},       {"picker.", 25},
      {"projects.", 20},      {"wizard.", 19},        {"creds.", 21},        {"challenge.", 10},
      {"history.", 10},        {"accounts.", 7},       {"status.", 7},        {"ca.", 6},
      {"eab.", 6},            {"edit.", 4},           {"expiry.", 4},        {"dns.", 1},
      {"ldap.", 32},          {"pw.", 14},            {"login.", 13},        {"twofa.", 10},
      {"setup.", 5},          {"role.", 4},           {"dash.", 18},         {"svc.", 9},
      {"title.", 19},         {"nav.", 10},           {"common.", 10},       {"header.", 4},
      {"lang.", 3},           {"theme.", 3},          {"footer.", 2},        {"winsetup.", 27},      {"notice.", 8},
  };
  std::size_t families = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.prefix));
    const auto n = static_cast<std::size_t>(std::count_if(KeySet().begin(), KeySet().end(),
                                                          [&](const std::string& k) { return k.starts_with(c.prefix); }));
    EXPECT_EQ(n, c.want);
    if (std::count(c.prefix.begin(), c.prefix.end(), '.') == 1) families += c.want;
  }
  EXPECT_EQ(families, KeySet().size()) << "the families cover every key";
  const auto general = std::count_if(KeySet().begin(), KeySet().end(), [](const std::string& k) {
    return k.starts_with("err.") && std::count(k.begin(), k.end(), '.') == 1;
  });
  EXPECT_EQ(general, 30) << "general errors directly under err.";
}

TEST(CatalogContentsTest, LanguageNamesStayInTheirOwnLanguage) {
  for (const auto& f : Files()) {
    SCOPED_TRACE(f.lang);
    EXPECT_EQ(f.catalog.at("lang.de"), "Deutsch");
    EXPECT_EQ(f.catalog.at("lang.en"), "English");
  }
}

// A literal names a catalogue key when its first segment is a family of the
// list and the rest has the shape of a key. The page-title family takes its
// English titles, capitals and blanks included.
bool LooksLikeKey(std::string_view text, const std::set<std::string, std::less<>>& families) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos || dot + 1 >= text.size()) return false;
  const std::string_view family = text.substr(0, dot);
  if (!families.contains(family)) return false;
  const std::string_view rest = text.substr(dot + 1);
  const bool title = family == "title";
  for (const char c : rest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' ||
                    (title && ((c >= 'A' && c <= 'Z') || c == ' ' || c == '(' || c == ')' || c == '/'));
    if (!ok) return false;
  }
  // A trailing dot or underscore is a prefix that the code completes at run
  // time ("agents.platform.", "err.proxy.exception_").
  if (rest.ends_with('.') || rest.ends_with('_') || rest.find("..") != std::string_view::npos) return false;
  // File names that start with a family word ("setup.exe", "setup.h"). Keys of the list
  // with such an ending (import.pem) are known and never reported anyway.
  static const std::set<std::string_view> kFileSuffixes = {"json", "yaml", "yml", "pem", "crt", "cer", "key", "txt",
                                                           "svg",  "html", "css", "js",  "sql", "conf", "exe", "ini",
                                                           "xml",  "log",  "csv", "crl", "pfx", "p12",  "jks", "zip", "h", "cpp"};
  if (kFileSuffixes.contains(rest.substr(rest.rfind('.') + 1))) return false;
  // Host names under a family word ("dns.volcengineapi.com"): no key ends in
  // a top-level domain.
  static const std::set<std::string_view> kTopLevel = {"com", "net", "org", "io", "cn", "de", "ru"};
  if (rest.find('.') != std::string_view::npos && kTopLevel.contains(rest.substr(rest.rfind('.') + 1))) return false;
  return true;
}

// Configuration keys and settings-table keys whose first segment is also a
// catalogue family; they are never looked up in the catalogues.
const std::set<std::string_view> kConfigKeys = {"update.feed_url", "update.interval", "crl.enabled", "crl.base_url"};

// Every key literal in the program sources exists in the list. Test sources
// and test helpers (*_test, *_testing) are left out on purpose: they name keys
// that no catalogue holds to test the fallbacks, and host names of fixtures.
TEST(CatalogContentsTest, KeysNamedByTheCodeExist) {
  std::set<std::string, std::less<>> families;
  for (const auto& key : KeySet()) families.insert(key.substr(0, key.find('.')));
  std::map<std::string, std::string> unknown;  // key -> first file naming it
  std::size_t scanned = 0;
  for (const auto* top : {"internal", "cmd"}) {
    const fs::path dir = RepoRoot() / top;
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const auto& path = entry.path();
      const auto ext = path.extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      if (const auto stem = path.stem().string(); stem.ends_with("_test") || stem.ends_with("_testing")) continue;
      auto source = base::ReadFile(path);
      ASSERT_TRUE(source.has_value()) << path;
      ++scanned;
      const std::string_view text = *source;
      std::size_t open = text.find('"');
      while (open != std::string_view::npos) {
        const auto close = text.find('"', open + 1);
        if (close == std::string_view::npos) break;
        const auto literal = text.substr(open + 1, close - open - 1);
        if (literal.find('\n') == std::string_view::npos && LooksLikeKey(literal, families) &&
            !kConfigKeys.contains(literal) && !KeySet().contains(std::string(literal))) {
          unknown.emplace(std::string(literal), fs::relative(path, RepoRoot()).string());
        }
        open = text.find('"', close + 1);
      }
    }
  }
  EXPECT_GT(scanned, 0u) << "found the program sources under " << RepoRoot();
  for (const auto& [key, file] : unknown) {
    ADD_FAILURE() << file << " names \"" << key << "\", which is no catalogue key";
  }
}

TEST(CatalogContentsTest, KeyShapeRecognisesKeysOnly) {
  const std::set<std::string, std::less<>> families = {"err", "setup", "title", "update"};
  const struct {
    std::string_view name, literal;
    bool want;
  } kCases[] = {
      {.name = "error key", .literal = "err.proxy.no_port", .want = true},
      {.name = "page title", .literal = "title.Local CA", .want = true},
      {.name = "unknown family", .literal = "server.http_addr", .want = false},
      {.name = "prefix completed at run time", .literal = "err.setup.", .want = false},
      {.name = "prefix ending in an underscore", .literal = "err.proxy.exception_", .want = false},
      {.name = "file name", .literal = "setup.exe", .want = false},
      {.name = "host name", .literal = "update.example.com", .want = false},
      {.name = "key whose last segment is short", .literal = "update.de", .want = true},
      {.name = "upper case outside titles", .literal = "err.Proxy", .want = false},
      {.name = "family alone", .literal = "err", .want = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LooksLikeKey(c.literal, families), c.want);
  }
}

}  // namespace
}  // namespace quorvane::i18n
