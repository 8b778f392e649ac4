#include "i18n/catalog.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <variant>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/timefmt.h"
#include "embed/embed.h"

namespace quorvane::i18n {

Result<Catalog> ParseCatalog(std::string_view json) {
  nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error("not valid JSON");
  if (!doc.is_object()) return Error("not a JSON object");
  Catalog out;
  out.reserve(doc.size());
  for (auto& [key, value] : doc.items()) {
    if (!value.is_string()) return Error("value of " + base::Quote(key) + " is not a string");
    out.emplace(key, value.get<std::string>());
  }
  return out;
}

Result<Catalogs> LoadEmbeddedCatalogs() {
  Catalogs out;
  for (const auto& code : Languages()) {
    auto data = embed::Open("locales/" + code + ".json");
    if (!data) return Error("i18n: missing catalog " + code + ": file does not exist");
    auto cat = ParseCatalog(*data);
    if (!cat) return Error("i18n: invalid catalog " + code + ": " + cat.error().Message());
    out.ByLang.emplace(code, std::move(*cat));
  }
  return out;
}

namespace {
std::optional<Catalogs>& TestCatalogs() {
  static std::optional<Catalogs> test_catalogs;
  return test_catalogs;
}
}  // namespace

void ReplaceCatalogsForTest(Catalogs catalogs) { TestCatalogs() = std::move(catalogs); }

const Catalogs& Loaded() {
  if (TestCatalogs()) return *TestCatalogs();
  static const Catalogs catalogs = [] {
    auto loaded = LoadEmbeddedCatalogs();
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().Message().c_str());
      std::exit(1);
    }
    return std::move(*loaded);
  }();
  return catalogs;
}

const std::vector<std::string>& Languages() {
  static const std::vector<std::string> langs{"de", "en"};
  return langs;
}

bool Supported(std::string_view code) { return code == "de" || code == "en"; }

std::string Normalize(std::string_view code) {
  std::string s = base::ToLowerASCII(base::TrimSpace(code));
  if (auto cut = s.find_first_of("-_"); cut != std::string::npos) s.resize(cut);
  return Supported(s) ? s : "";
}

std::string FromAcceptLanguage(std::string_view header) {
  std::string best;
  double best_weight = -1;
  for (auto part : base::Split(header, ",")) {
    auto pieces = base::Split(base::TrimSpace(part), ";");
    std::string lang = Normalize(pieces[0]);
    if (lang.empty()) continue;
    double weight = 1;
    for (std::size_t i = 1; i < pieces.size(); i++) {
      auto p = base::TrimSpace(pieces[i]);
      if (!p.starts_with("q=")) continue;
      std::string num(p.substr(2));
      char* end = nullptr;
      errno = 0;
      double w = std::strtod(num.c_str(), &end);
      // strtod also reads "inf", "nan" and hex; accept only what a decimal float parser would.
      bool decimal = !num.empty() && end == num.c_str() + num.size() &&
                     num.find_first_not_of("0123456789.+-eE") == std::string::npos;
      if (decimal && errno != ERANGE) weight = w;
    }
    if (weight > best_weight) {
      best_weight = weight;
      best = lang;
    }
  }
  return best;
}

std::string Resolve(std::string_view choice, std::string_view accept_language) {
  if (auto n = Normalize(choice); !n.empty()) return n;
  if (auto a = FromAcceptLanguage(accept_language); !a.empty()) return a;
  return "de";
}

namespace {

struct missObserver {
  std::atomic<bool> set{false};
  std::mutex mu;
  MissObserver observe;
};

missObserver& TheMissObserver() {
  static missObserver observer;
  return observer;
}

std::optional<std::string_view> FindIn(std::string_view lang, std::string_view key) {
  const auto& cats = Loaded().ByLang;
  auto c = cats.find(lang);
  if (c == cats.end()) return std::nullopt;
  auto it = c->second.find(std::string(key));
  if (it == c->second.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace

void ObserveMissesForTest(MissObserver observer) {
  missObserver& o = TheMissObserver();
  std::lock_guard lock(o.mu);
  o.set = static_cast<bool>(observer);
  o.observe = std::move(observer);
}

bool Has(std::string_view lang, std::string_view key) { return FindIn(lang, key).has_value(); }

std::optional<std::string_view> Lookup(std::string_view lang, std::string_view key) {
  if (auto t = FindIn(lang, key)) return t;
  if (missObserver& o = TheMissObserver(); o.set) {
    std::lock_guard lock(o.mu);
    if (o.observe) o.observe(lang, key);
  }
  return FindIn("en", key);
}

namespace {

// Both languages have one plural rule: the singular is for exactly one.
bool CountsOne(const Arg& count) {
  const Arg::Value& v = count.Get();
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i == 1;
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return *u == 1;
  // Stored messages carry their numbers as texts.
  if (const auto* s = std::get_if<std::string>(&v)) return *s == "1";
  return false;
}

}  // namespace

std::string_view SingularKeySuffix() { return "_one"; }

std::string TArgs(std::string_view lang, std::string_view key, std::span<const Arg> args) {
  if (!args.empty() && CountsOne(args.front())) {
    std::string singular = std::string(key) + std::string(SingularKeySuffix());
    if (auto one = Lookup(lang, singular)) return Sprintf(*one, args);
  }
  auto text = Lookup(lang, key);
  std::string_view format = text ? *text : key;
  if (args.empty()) return std::string(format);
  return Sprintf(format, args);
}

namespace {

base::CivilTime CivilIn(base::Time t, Zone zone) { return zone == Zone::UTC ? base::ToUTC(t) : base::ToLocal(t); }

}  // namespace

std::string FormatDate(std::string_view lang, base::Time t, Zone zone) {
  auto c = CivilIn(t, zone);
  if (lang == "de") return fmt::format("{:02d}.{:02d}.{:04d}", c.Day, c.Month, c.Year);
  return fmt::format("{:04d}-{:02d}-{:02d}", c.Year, c.Month, c.Day);
}

std::string FormatDateTime(std::string_view lang, base::Time t, Zone zone) {
  auto c = CivilIn(t, zone);
  if (lang == "de") return fmt::format("{:02d}.{:02d}.{:04d}, {:02d}:{:02d}", c.Day, c.Month, c.Year, c.Hour, c.Minute);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", c.Year, c.Month, c.Day, c.Hour, c.Minute);
}

namespace {
// The slot in a context that holds the language (its address is the key).
struct ctxKey {};
constexpr ctxKey kLangKey{};
}  // namespace

base::Context WithLang(const base::Context& ctx, std::string_view lang) {
  return base::WithValue(ctx, &kLangKey, std::string(lang));
}

std::string FromContext(const base::Context& ctx) {
  if (const auto* s = ctx.Value<std::string>(&kLangKey)) return *s;
  return "";
}

}  // namespace quorvane::i18n
