#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "i18n/format.h"

namespace quorvane::i18n {

// One language's table from catalogue key to text.
using Catalog = std::unordered_map<std::string, std::string>;

// Parses a catalogue file: one JSON object whose members are all strings.
// Errors carry the parser's text.
Result<Catalog> ParseCatalog(std::string_view json);

// The catalogues of every language, by code.
struct Catalogs {
  std::map<std::string, Catalog, std::less<>> ByLang;
};

// Loads locales/de.json and locales/en.json from the embedded files. Fails
// with "i18n: missing catalog <code>: ..." or "i18n: invalid catalog <code>: ...".
Result<Catalogs> LoadEmbeddedCatalogs();

// The process-wide catalogues, loaded on first use. A broken embedded
// catalogue stops the program with the loading error (it is a build fault).
const Catalogs& Loaded();

// Replaces the process-wide catalogues; for tests only, before any other
// thread looks texts up.
void ReplaceCatalogsForTest(Catalogs catalogs);

// "de", "en".
const std::vector<std::string>& Languages();
// "de", "en" or "" for anything else; trims, folds case and cuts at "-" or "_".
std::string Normalize(std::string_view code);
// Exactly "de" or "en".
bool Supported(std::string_view code);
// The best supported language of an Accept-Language value, or "".
std::string FromAcceptLanguage(std::string_view header);
// The explicit choice when it normalises, else the header's choice, else "de".
std::string Resolve(std::string_view choice, std::string_view accept_language);

// The text of key in lang, falling back to English; nullopt when neither has it.
std::optional<std::string_view> Lookup(std::string_view lang, std::string_view key);

// Whether lang's own catalogue holds key (no fallback to English).
bool Has(std::string_view lang, std::string_view key);

// Called by Lookup, with the language and the key, whenever lang's own
// catalogue lacks the key and English or the key itself stands in. For
// tests of pages: an empty function ends the observation.
using MissObserver = std::function<void(std::string_view lang, std::string_view key)>;
void ObserveMissesForTest(MissObserver observer);

// The formatted text of key in lang (the key itself when no catalogue has
// it). Without arguments the text comes back unformatted. A text that counts
// takes its count as the first argument; when that is 1 (a number, or the
// text "1" of a stored message) and the catalogue holds key followed by
// SingularKeySuffix(), that singular form is used instead.
std::string TArgs(std::string_view lang, std::string_view key, std::span<const Arg> args);
// "_one": the ending of a text's singular form in the catalogue.
std::string_view SingularKeySuffix();
template <class... A>
std::string T(std::string_view lang, std::string_view key, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return TArgs(lang, key, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return TArgs(lang, key, list);
  }
}

// Which zone FormatDate prints in.
enum class Zone { Local, UTC };

// "31.12.2025" in German, "2025-12-31" otherwise.
std::string FormatDate(std::string_view lang, base::Time t, Zone zone = Zone::Local);
// "31.12.2025, 14:05" in German, "2025-12-31 14:05" otherwise.
std::string FormatDateTime(std::string_view lang, base::Time t, Zone zone = Zone::Local);

// A context carrying the request's language.
base::Context WithLang(const base::Context& ctx, std::string_view lang);
// The language WithLang stored, or "".
std::string FromContext(const base::Context& ctx);

}  // namespace quorvane::i18n
