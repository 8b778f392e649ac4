#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <limits>

#include "base/strings.h"
#include "deploy/deploy_internal.h"

namespace quorvane::deploy {
namespace {

const nlohmann::json* FindOption(const Options& options, std::string_view key) {
  if (!options.is_object()) return nullptr;
  auto it = options.find(key);
  return it == options.end() ? nullptr : &*it;
}

// The trimmed, lower-cased text of a text option; nullopt for anything else.
std::optional<std::string> FoldedText(const Options& options, std::string_view key) {
  auto text = textOption(options, key);
  if (!text) return std::nullopt;
  return base::ToLowerASCII(base::TrimSpace(*text));
}

// The integer a decimal scan of the beginning of text reads: blanks, an
// optional sign, then digits up to the first other character.
std::optional<long long> ScanLeadingInt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) i++;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    i++;
  }
  std::size_t start = i;
  unsigned long long value = 0;
  const unsigned long long limit = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + static_cast<unsigned long long>(text[i] - '0');
    if (value > limit) return std::nullopt;
    i++;
  }
  if (i == start) return std::nullopt;
  long long v = static_cast<long long>(value);
  return negative ? -v : v;
}

}  // namespace

std::optional<std::string> textOption(const Options& options, std::string_view key) {
  const nlohmann::json* v = FindOption(options, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string textValue(const Options& options, std::string_view key) { return textOption(options, key).value_or(""); }

long long intValue(const Options& options, std::string_view key, long long def) {
  const nlohmann::json* v = FindOption(options, key);
  if (v == nullptr) return def;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()) ? def : static_cast<long long>(u);
  }
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return def;
    return static_cast<long long>(d);
  }
  if (v->is_string()) return ScanLeadingInt(v->get<std::string>()).value_or(def);
  return def;
}

bool isNo(const Options& options, std::string_view key) {
  auto t = FoldedText(options, key);
  return t && (*t == "0" || *t == "no" || *t == "off" || *t == "nein" || *t == "false");
}

bool isYes(const Options& options, std::string_view key) {
  auto t = FoldedText(options, key);
  return t && (*t == "1" || *t == "ja" || *t == "on" || *t == "yes" || *t == "true");
}

bool isOn(const Options& options, std::string_view key) {
  const nlohmann::json* v = FindOption(options, key);
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (!v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  return s == "true" || s == "1" || s == "yes" || s == "on";
}

}  // namespace quorvane::deploy
