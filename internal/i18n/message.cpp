#include "i18n/message.h"

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json_text.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "i18n/catalog.h"

namespace quorvane::i18n {
namespace {

// A cause the system reported that the program knows: the page says it in
// its language, and the system's words stay as the detail.
std::string_view knownCauseKey(const Error& e) {
  if (e.Localized() != nullptr) return {};
  const Sentinel* tag = e.OwnTag();
  if (tag == &base::ErrNotExist) return "err.sys.not_found";
  if (tag == &base::ErrConnRefused) return "err.sys.refused";
  return {};
}

// The first node of the chain that has words in other languages: a
// localisable error or a known cause.
const Error* firstLocalizable(const Error& e) {
  for (const Error* n = &e; n != nullptr; n = n->Cause()) {
    if (AsLocalized(*n) != nullptr || !knownCauseKey(*n).empty()) return n;
  }
  return nullptr;
}


constexpr std::string_view kNestedTag("\0m:", 3);
constexpr std::string_view kOrTag("\0or:", 4);
constexpr std::string_view kDateTag("\0d:", 3);
constexpr std::string_view kTimeTag("\0t:", 3);
constexpr std::string_view kWildcard("\0*\0", 3);

// The stored form's strings are HTML-safe so the encoded text can sit in a page.
void AppendJSONString(std::string& out, std::string_view s) {
  base::AppendJSONString(out, s, base::JSONEscape::HTMLSafe);
}

// "a or b or c": the list folded from the left through "msg.list.or". The
// pattern is rendered once, so a long list costs its length, not its length
// times the count. A pattern that does not hold both arguments as they are
// (none of the catalogues) is folded step by step.
std::string RenderOrList(std::string_view lang, const std::vector<std::string_view>& alts) {
  static constexpr std::string_view kFirst("\x01" "1\x01"), kSecond("\x01" "2\x01");
  std::string pattern = T(lang, "msg.list.or", std::string(kFirst), std::string(kSecond));
  auto first = pattern.find(kFirst), second = pattern.find(kSecond);
  if (first == std::string::npos || second == std::string::npos || second < first ||
      pattern.find(kFirst, first + 1) != std::string::npos || pattern.find(kSecond, second + 1) != std::string::npos) {
    std::string acc(alts[0]);
    for (std::size_t i = 1; i < alts.size(); i++) acc = T(lang, "msg.list.or", acc, std::string(alts[i]));
    return acc;
  }
  std::string_view p(pattern);
  std::string_view before = p.substr(0, first);
  std::string_view between = p.substr(first + kFirst.size(), second - first - kFirst.size());
  std::string_view after = p.substr(second + kSecond.size());
  std::string out;
  for (std::size_t i = 1; i < alts.size(); i++) out += before;
  out += alts[0];
  for (std::size_t i = 1; i < alts.size(); i++) {
    out += between;
    out += alts[i];
    out += after;
  }
  return out;
}

std::string RenderArg(std::string_view lang, std::string_view arg) {
  if (arg.empty() || arg[0] != '\0') return std::string(arg);
  if (arg.starts_with(kNestedTag)) return DecodeText(arg.substr(kNestedTag.size())).In(lang);
  if (arg.starts_with(kOrTag)) return RenderOrList(lang, base::Split(arg.substr(kOrTag.size()), std::string_view("\0", 1)));
  bool date = arg.starts_with(kDateTag);
  if (date || arg.starts_with(kTimeTag)) {
    auto rest = arg.substr(3);
    auto t = base::ParseRFC3339(rest);
    if (!t) return std::string(rest);
    return date ? FormatDate(lang, *t) : FormatDateTime(lang, *t);
  }
  return std::string(arg);
}

std::string JoinBlank(const std::vector<std::string>& words) { return base::Join(words, " "); }

// The English rendering where each own date or time argument is the wildcard.
std::string RenderForMatch(const Msg& m) {
  if (m.Key.empty()) return JoinBlank(m.Args);
  std::vector<Arg> args;
  args.reserve(m.Args.size());
  for (const auto& a : m.Args) {
    if (a.starts_with(kDateTag) || a.starts_with(kTimeTag)) {
      args.emplace_back(std::string(kWildcard));
    } else {
      args.emplace_back(RenderArg("en", a));
    }
  }
  return TArgs("en", m.Key, args);
}

std::string CauseIn(const Error& err, std::string_view lang) {
  const Error* first = firstLocalizable(err);
  if (first != nullptr && first->Message() == err.Message()) return ErrorNodeIn(*first, lang);
  return err.Message();
}

std::string RenderErrorArg(const Arg& a, std::string_view lang) {
  if (const auto* s = a.Text()) return RenderArg(lang, *s);
  if (const auto* e = a.Err()) return CauseIn(*e, lang);
  return a.String();
}

}  // namespace

std::string Msg::In(std::string_view lang) const {
  if (Key.empty()) return JoinBlank(Args);
  if (Args.empty()) return TArgs(lang, Key, {});
  std::vector<Arg> rendered;
  rendered.reserve(Args.size());
  for (const auto& a : Args) rendered.emplace_back(RenderArg(lang, a));
  return TArgs(lang, Key, rendered);
}

bool Msg::Known() const {
  if (Key.empty()) return true;
  const auto& cats = Loaded().ByLang;
  auto en = cats.find("en");
  if (en == cats.end() || !en->second.contains(Key)) return false;
  for (const auto& a : Args) {
    if (!a.starts_with(kNestedTag)) continue;
    Text nested = DecodeText(std::string_view(a).substr(kNestedTag.size()));
    if (!nested.Known()) return false;
  }
  return true;
}

std::string Text::In(std::string_view lang) const {
  std::string out;
  for (std::size_t i = 0; i < msgs_.size(); i++) {
    if (i > 0) out += "; ";
    out += msgs_[i].In(lang);
  }
  return out;
}

bool Text::Known() const {
  if (msgs_.empty()) return false;
  for (const auto& m : msgs_) {
    if (!m.Known()) return false;
  }
  return true;
}

std::string Text::Encode() const {
  if (msgs_.empty()) return "";
  std::string out = "[";
  for (std::size_t i = 0; i < msgs_.size(); i++) {
    if (i > 0) out += ',';
    out += '{';
    const auto& m = msgs_[i];
    if (!m.Key.empty()) {
      out += "\"k\":";
      AppendJSONString(out, m.Key);
    }
    if (!m.Args.empty()) {
      if (!m.Key.empty()) out += ',';
      out += "\"a\":[";
      for (std::size_t j = 0; j < m.Args.size(); j++) {
        if (j > 0) out += ',';
        AppendJSONString(out, m.Args[j]);
      }
      out += ']';
    }
    out += '}';
  }
  out += ']';
  return out;
}

bool Text::Matches(std::string_view plain) const {
  std::string rendered;
  for (std::size_t i = 0; i < msgs_.size(); i++) {
    if (i > 0) rendered += "; ";
    rendered += RenderForMatch(msgs_[i]);
  }
  auto pieces = base::Split(rendered, kWildcard);
  if (pieces.size() == 1) return plain == pieces[0];
  if (!plain.starts_with(pieces.front())) return false;
  std::string_view rest = plain.substr(pieces.front().size());
  for (std::size_t i = 1; i + 1 < pieces.size(); i++) {
    auto pos = rest.find(pieces[i]);
    if (pos == std::string_view::npos) return false;
    rest.remove_prefix(pos + pieces[i].size());
  }
  return rest.ends_with(pieces.back());
}

Text Text::AddMsg(Msg m) const {
  auto msgs = msgs_;
  msgs.push_back(std::move(m));
  return Text(std::move(msgs));
}

Text Text::AddRaw(std::string_view text) const { return AddMsg(Raw(text)); }

Text DecodeText(std::string_view encoded) {
  if (encoded.empty()) return {};
  auto doc = nlohmann::json::parse(encoded.begin(), encoded.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_array()) return {};
  std::vector<Msg> msgs;
  msgs.reserve(doc.size());
  for (const auto& item : doc) {
    Msg m;
    if (item.is_null()) {
      msgs.push_back(std::move(m));
      continue;
    }
    if (!item.is_object()) return {};
    if (auto k = item.find("k"); k != item.end() && !k->is_null()) {
      if (!k->is_string()) return {};
      m.Key = k->get<std::string>();
    }
    if (auto a = item.find("a"); a != item.end() && !a->is_null()) {
      if (!a->is_array()) return {};
      for (const auto& s : *a) {
        if (s.is_null()) {
          m.Args.emplace_back();
          continue;
        }
        if (!s.is_string()) return {};
        m.Args.push_back(s.get<std::string>());
      }
    }
    msgs.push_back(std::move(m));
  }
  return Text(std::move(msgs));
}

std::string ArgText(const Arg& a) {
  if (const auto* e = a.Err()) {
    const Error* first = firstLocalizable(*e);
    if (first != nullptr && first->Message() == e->Message()) {
      return std::string(kNestedTag) + ErrorNodeText(*first).Encode();
    }
    return e->Message();
  }
  return a.String();
}

Msg MArgs(std::string_view key, std::span<const Arg> args) {
  Msg m{std::string(key), {}};
  m.Args.reserve(args.size());
  for (const auto& a : args) m.Args.push_back(ArgText(a));
  return m;
}

Msg Raw(std::string_view text) { return Msg{"", {std::string(text)}}; }

std::string DateArg(base::Time t) { return std::string(kDateTag) + base::FormatRFC3339(t); }
std::string TimeArg(base::Time t) { return std::string(kTimeTag) + base::FormatRFC3339(t); }

std::string OrList(const std::vector<std::string>& alternatives) {
  return std::string(kOrTag) + base::Join(alternatives, std::string_view("\0", 1));
}

const LocalizedError* AsLocalized(const Error& e) { return dynamic_cast<const LocalizedError*>(e.Localized()); }

const Error* FirstLocalized(const Error& e) {
  for (const Error* n = &e; n != nullptr; n = n->Cause()) {
    if (AsLocalized(*n) != nullptr) return n;
  }
  return nullptr;
}

std::string ErrorNodeIn(const Error& e, std::string_view lang) {
  const auto* part = AsLocalized(e);
  if (auto key = knownCauseKey(e); !key.empty()) {
    const Arg detail[] = {Arg(e.Message())};
    return TArgs(lang, key, detail);
  }
  if (part == nullptr) return e.Message();
  std::vector<Arg> rendered;
  rendered.reserve(part->Args.size() + 1);
  for (const auto& a : part->Args) rendered.emplace_back(RenderErrorArg(a, lang));
  if (part->HasCause && e.Cause() != nullptr) rendered.emplace_back(CauseIn(*e.Cause(), lang));
  return TArgs(lang, part->Key, rendered);
}

Text ErrorNodeText(const Error& e) {
  const auto* part = AsLocalized(e);
  if (auto key = knownCauseKey(e); !key.empty()) return Text({Msg{std::string(key), {e.Message()}}});
  if (part == nullptr) return {};
  Msg m{part->Key, {}};
  for (const auto& a : part->Args) m.Args.push_back(ArgText(a));
  if (part->HasCause && e.Cause() != nullptr) m.Args.push_back(ArgText(Arg(*e.Cause())));
  return Text({std::move(m)});
}

namespace {

Error MakeLocalized(std::optional<Error> cause, std::string_view key, std::vector<Arg> args) {
  auto part = std::make_shared<LocalizedError>();
  part->Key = std::string(key);
  part->Args = std::move(args);
  part->HasCause = cause.has_value();
  // The English text is rendered once, from a node that already holds the part.
  Error probe = cause ? Error::WithCause("", *cause) : Error("");
  probe.SetLocalized(part);
  std::string english = ErrorNodeIn(probe, "en");
  Error out = cause ? Error::WithCause(std::move(english), std::move(*cause)) : Error(std::move(english));
  out.SetLocalized(std::move(part));
  return out;
}

}  // namespace

Error EArgs(std::string_view key, std::vector<Arg> args) { return MakeLocalized(std::nullopt, key, std::move(args)); }

Error WrapArgs(Error cause, std::string_view key, std::vector<Arg> args) {
  return MakeLocalized(std::move(cause), key, std::move(args));
}

std::string ErrorIn(std::string_view lang, const Error* e) {
  if (e == nullptr) return "";
  return ErrorIn(lang, *e);
}

std::string ErrorIn(std::string_view lang, const Error& e) {
  const Error* first = firstLocalizable(e);
  if (first == nullptr) return e.Message();
  if (first == &e) return ErrorNodeIn(e, lang);
  const std::string& whole = e.Message();
  const std::string& english = first->Message();
  std::string local = ErrorNodeIn(*first, lang);
  auto pos = whole.rfind(english);
  if (pos == std::string::npos) return local;
  return whole.substr(0, pos) + local + whole.substr(pos + english.size());
}

Text ErrorText(const Error& e) {
  const Error* first = firstLocalizable(e);
  if (first == nullptr) return {};
  return ErrorNodeText(*first);
}

std::string Localize(std::string_view lang, std::string_view encoded, std::string_view stored) {
  Text t = DecodeText(encoded);
  for (const auto& m : t.Msgs()) {
    if (!m.Known()) return std::string(stored);
  }
  if (!t.Empty() && t.Matches(stored)) return t.In(lang);
  return std::string(stored);
}

std::string LocalizeStored(std::string_view lang, std::string_view stored) {
  Text t = DecodeText(stored);
  for (const auto& m : t.Msgs()) {
    if (!m.Known()) return std::string(stored);
  }
  if (!t.Empty()) return t.In(lang);
  return std::string(stored);
}

}  // namespace quorvane::i18n
