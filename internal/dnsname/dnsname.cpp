#include "dnsname/dnsname.h"

#include <unicode/uidna.h>
#include <unicode/uspoof.h>

#include <cstdint>
#include <memory>

#include "base/strings.h"
#include "i18n/message.h"

namespace quorvane::dnsname {

namespace {

bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The name as shown in a refusal: at most 80 bytes of it, cut at a whole
// character, so a 10 KB input does not come back whole.
std::string shown(std::string_view name) {
  constexpr std::size_t kShown = 80;
  if (name.size() <= kShown) return std::string(name);
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut)) + "…";
}

struct idnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// The ASCII form of a name with non-ASCII letters, or an empty string when
// IDNA refuses it.
std::string toASCII(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, idnaCloser> idna(uidna_openUTS46(
      UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status));
  if (U_FAILURE(status)) return {};
  char out[kMaxName + 2];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna.get(), name.data(), static_cast<int32_t>(name.size()), out,
                                     static_cast<int32_t>(sizeof out), &info, &status);
  if (U_FAILURE(status) || info.errors != 0 || n <= 0 || static_cast<std::size_t>(n) > kMaxName) return {};
  return std::string(out, static_cast<std::size_t>(n));
}

struct spoofCloser {
  void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};

// Whether every label keeps to one script, or to one of the combinations
// a language writes with (Latin with Han and Japanese kana, with Bopomofo,
// with Hangul): UTS #39's highly restrictive level. A label such as
// "pаypal" with a Cyrillic "а" passes for another name.
bool singleScript(std::string_view name) {
  static const std::unique_ptr<USpoofChecker, spoofCloser> checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<USpoofChecker, spoofCloser> c(uspoof_open(&status));
    if (U_FAILURE(status)) return std::unique_ptr<USpoofChecker, spoofCloser>();
    uspoof_setRestrictionLevel(c.get(), USPOOF_HIGHLY_RESTRICTIVE);
    uspoof_setChecks(c.get(), USPOOF_RESTRICTION_LEVEL, &status);
    if (U_FAILURE(status)) return std::unique_ptr<USpoofChecker, spoofCloser>();
    return c;
  }();
  if (!checker) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    // Checks on a configured checker are safe from several threads at once.
    UErrorCode status = U_ZERO_ERROR;
    int32_t failed = uspoof_check2UTF8(checker.get(), label.data(), static_cast<int32_t>(label.size()), nullptr, &status);
    if (U_FAILURE(status) || failed != 0) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

Result<std::string> CheckHostName(std::string_view input) {
  std::string_view name = input;
  const std::string show = shown(input);
  std::string prefix;
  if (name.starts_with("*.")) {
    prefix = "*.";
    name.remove_prefix(2);
  }
  if (name.empty()) return i18n::E("err.name.empty", show);
  if (!base::ValidUTF8(name)) return i18n::E("err.name.char", show);
  if (name.find('*') != std::string_view::npos) return i18n::E("err.name.wildcard", show);
  // The absolute form names the same host; CAs take it without the dot.
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.back() == '.') return i18n::E("err.name.empty_label", show);

  std::string ascii;
  if (isASCII(name)) {
    ascii = std::string(name);
  } else {
    // Far longer than any name could be in its ASCII form.
    if (name.size() > 4 * kMaxName) return i18n::E("err.name.too_long", show, static_cast<std::int64_t>(kMaxName));
    ascii = toASCII(name);
    if (ascii.empty()) return i18n::E("err.name.idn", show);
    if (!singleScript(name)) return i18n::E("err.name.mixed_scripts", show);
  }
  if (ascii.size() + prefix.size() > kMaxName) return i18n::E("err.name.too_long", show, static_cast<std::int64_t>(kMaxName));

  std::size_t start = 0;
  while (start <= ascii.size()) {
    std::size_t end = ascii.find('.', start);
    if (end == std::string::npos) end = ascii.size();
    std::string_view label(ascii.data() + start, end - start);
    if (label.empty()) return i18n::E("err.name.empty_label", show);
    if (label.size() > kMaxLabel) return i18n::E("err.name.label_long", show, static_cast<std::int64_t>(kMaxLabel));
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return i18n::E("err.name.char", show);
    }
    if (label.front() == '-' || label.back() == '-') return i18n::E("err.name.hyphen", show);
    start = end + 1;
  }
  return prefix + ascii;
}

}  // namespace quorvane::dnsname
