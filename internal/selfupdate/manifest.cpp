#include "selfupdate/manifest.h"

#include <charconv>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "selfupdate/verify_internal.h"

namespace quorvane::selfupdate {
namespace {

// The numbers of a version, or nullopt when it is none.
std::optional<std::vector<std::int64_t>> parseVersion(std::string_view text) {
  auto t = base::TrimSpace(text);
  if (t.starts_with('v')) t.remove_prefix(1);
  t = t.substr(0, t.find_first_of("-+"));
  std::vector<std::int64_t> numbers;
  for (auto part : base::Split(t, ".")) {
    std::int64_t n = 0;
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    numbers.push_back(n);
  }
  return numbers;
}

Error ManifestKeyError(std::string_view key, std::string_view want) {
  return Error(base::Quote(key) + " is not " + std::string(want));
}

// The text at key, empty when absent or null.
Result<std::string> TextAt(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return ManifestKeyError(key, "a text");
  return it->get<std::string>();
}

Result<Binary> DecodeBinary(std::string_view key, const nlohmann::json& value) {
  if (value.is_null()) return Binary{};
  if (!value.is_object()) return Wrap("binary " + base::Quote(key), Error("not an object"));
  Binary b;
  auto url = TextAt(value, "url");
  auto sha = TextAt(value, "sha256");
  if (!url) return Wrap("binary " + base::Quote(key), std::move(url).error());
  if (!sha) return Wrap("binary " + base::Quote(key), std::move(sha).error());
  b.URL = std::move(*url);
  b.SHA256 = std::move(*sha);
  return b;
}

Result<Manifest> DecodeManifestObject(const nlohmann::json& doc) {
  if (!doc.is_object()) return Error("not a JSON object");
  Manifest m;
  QV_ASSIGN_OR_RETURN(m.Version, TextAt(doc, "version"));
  QV_ASSIGN_OR_RETURN(m.Notes, TextAt(doc, "notes"));
  QV_ASSIGN_OR_RETURN(m.Published, TextAt(doc, "published"));
  if (auto it = doc.find("major"); it != doc.end() && !it->is_null()) {
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return ManifestKeyError("major", "a 64-bit integer");
      }
      m.Major = static_cast<std::int64_t>(u);
    } else if (it->is_number_integer()) {
      m.Major = it->get<std::int64_t>();
    } else {
      return ManifestKeyError("major", "an integer");
    }
  }
  if (auto it = doc.find("binaries"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return ManifestKeyError("binaries", "an object");
    for (const auto& [key, value] : it->items()) {
      QV_ASSIGN_OR_RETURN(m.Binaries[key], DecodeBinary(key, value));
    }
  }
  if (auto it = doc.find("next_major"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return ManifestKeyError("next_major", "an object");
    NextMajor next;
    QV_ASSIGN_OR_RETURN(next.Version, TextAt(*it, "version"));
    QV_ASSIGN_OR_RETURN(next.Notes, TextAt(*it, "notes"));
    QV_ASSIGN_OR_RETURN(next.InfoURL, TextAt(*it, "info_url"));
    m.NextMajor = std::move(next);
  }
  return m;
}

}  // namespace

bool Manifest::MajorMismatch(std::int64_t running) const {
  if (Major != 0 && Major != running) return true;
  auto of_version = MajorOf(Version);
  return of_version != 0 && of_version != running;
}

std::int64_t Manifest::ChannelMajor() const {
  if (Major > 0) return Major;
  return std::max<std::int64_t>(MajorOf(Version), 1);
}

std::string BinaryKey(std::string_view os, std::string_view arch, std::string_view name) {
  std::string out(os);
  out += '/';
  out += arch;
  out += '/';
  out += name;
  return out;
}

Result<Manifest> DecodeManifest(std::string_view raw) {
  auto doc = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error("invalid JSON");
  return DecodeManifestObject(doc);
}

std::int64_t MajorOf(std::string_view version) {
  if (version.find('.') == std::string_view::npos) return 0;
  auto numbers = parseVersion(version);
  return numbers && !numbers->empty() ? numbers->front() : 0;
}

bool IsRelease(std::string_view version) {
  auto t = base::TrimSpace(version);
  auto plus = t.find('+');
  if (plus != std::string_view::npos) {
    auto mark = t.substr(plus + 1);
    if (mark.empty() || mark.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
    t = t.substr(0, plus);
  }
  return parseVersion(t) && t.find('.') != std::string_view::npos && t.find('-') == std::string_view::npos;
}

bool newer(std::string_view a, std::string_view b) {
  auto x = parseVersion(a);
  auto y = parseVersion(b);
  if (!x || !y) return false;
  std::size_t shared = std::min(x->size(), y->size());
  for (std::size_t i = 0; i < shared; ++i) {
    if ((*x)[i] != (*y)[i]) return (*x)[i] > (*y)[i];
  }
  return x->size() > y->size();
}

std::int64_t RunningChannelMajor(std::string_view version) { return std::max<std::int64_t>(MajorOf(version), 1); }

std::string ChannelURL(std::string_view feed_base, std::int64_t major) {
  while (feed_base.ends_with('/')) feed_base.remove_suffix(1);
  std::string url(feed_base);
  if (major >= 2) url += "/v" + std::to_string(major);
  return url;
}

Result<void> verifyBundle(const updatesig::Trust& trust, std::string_view payload, std::string_view bundle,
                          const std::filesystem::path& floor_path, const base::Clock& clock) {
  base::Time now = clock.Now();
  std::int64_t floor = updatesig::ReadFloor(floor_path);
  QV_ASSIGN_OR_RETURN(std::int64_t number, trust.Verify(bundle, updatesig::kManifestName, payload, now, floor));
  // The verification stands even when the floor cannot be raised; the next
  // success tries again.
  (void)updatesig::WriteFloor(floor_path, number);
  return Ok();
}

Result<SignedManifest> VerifySigned(const updatesig::Trust& trust, std::string_view raw, std::string_view bundle,
                                    const std::filesystem::path& floor_path, const base::Clock& clock) {
  if (auto verified = verifyBundle(trust, raw, bundle, floor_path, clock); !verified) {
    return Wrap("release manifest signature is invalid", std::move(verified).error());
  }
  auto manifest = DecodeManifest(raw);
  if (!manifest) return Wrap("decode manifest", std::move(manifest).error());
  return SignedManifest{.Manifest = std::move(*manifest), .Raw = std::string(raw), .Bundle = std::string(bundle)};
}

}  // namespace quorvane::selfupdate
