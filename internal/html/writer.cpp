#include "html/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace quorvane::html {

namespace internal {

void RefusedConstant(const char* why) { QV_CHECK(false, why); }

}  // namespace internal

Result<void> StringSink::Write(std::string_view data) {
  out_.append(data);
  return Ok();
}

namespace {

// Buffered output goes to the sink in pieces of about this size.
constexpr std::size_t kFlushAt = 16 * 1024;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Per byte: 0 copies it as it is, 1 needs a look (escape, control or the
// start of a multi-byte sequence).
constexpr std::array<std::uint8_t, 256> kEscapeTable = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; c++) t[c] = c < 0x20 || c >= 0x80 ? 1 : 0;
  for (char c : {'&', '<', '>', '"', '\''}) t[static_cast<unsigned char>(c)] = 1;
  return t;
}();

// The first position from i on whose byte needs a look, or s.size().
// Sixteen bytes at a time where the processor allows: most of a page's text
// needs no escape at all.
std::size_t SkipPlain(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i quot = _mm_set1_epi8('"');
  const __m128i apos = _mm_set1_epi8('\'');
  while (i + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // As signed bytes, those from 0x80 up are negative: one comparison
    // finds them and the controls below 0x20.
    __m128i hit = _mm_cmplt_epi8(v, below);
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)));
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, quot)));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, apos));
    if (int mask = _mm_movemask_epi8(hit); mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < s.size() && kEscapeTable[static_cast<unsigned char>(s[i])] == 0) i++;
  return i;
}

bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// No colon before the first "/", "?" or "#": the URL has no scheme.
bool RelativeReference(std::string_view url) {
  std::size_t end = url.find_first_of(":/?#");
  return end == std::string_view::npos || url[end] != ':';
}

// Whether SanitizeURL returns url as it is without looking further: no
// blank or control to drop, and no scheme.
bool PlainRelativeURL(std::string_view url) {
  return std::ranges::none_of(url, IsBlankOrControl) && RelativeReference(url);
}

bool IsBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view TrimCSSSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A CSS number without sign: digits, an optional fraction, an optional exponent.
bool IsCSSNumber(std::string_view s) {
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) i++, digits++;
  if (i < s.size() && s[i] == '.') {
    i++;
    std::size_t fraction = 0;
    while (i < s.size() && IsDigit(s[i])) i++, fraction++;
    if (fraction == 0) return false;
    digits += fraction;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    std::size_t exponent = 0;
    while (i < s.size() && IsDigit(s[i])) i++, exponent++;
    if (exponent == 0) return false;
  }
  return i == s.size();
}

// JSON text as an HTML-safe island: these characters occur only inside
// strings of nlohmann's output, where a \u escape means the same.
std::string HTMLSafeJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 16);
  for (std::size_t i = 0; i < json.size(); i++) {
    char c = json[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xE2':
        if (i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
          out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view s, EscapeMode mode) {
  const bool attr = mode == EscapeMode::Attribute;
  std::size_t run = 0;  // start of the bytes still to copy
  std::size_t i = 0;
  while (true) {
    i = SkipPlain(s, i);
    if (i >= s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      auto d = base::DecodeUTF8(s.substr(i));
      // XML has no place for U+FFFE and U+FFFF, not even as references.
      if (d && d->Rune != 0xFFFE && d->Rune != 0xFFFF) {
        i += d->Size;
        continue;
      }
      out.append(s.substr(run, i - run));
      out += kReplacement;
      i += d ? d->Size : 1;
      run = i;
      continue;
    }
    std::string_view rep;
    switch (b) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\'': rep = "&apos;"; break;
      // Parsers fold line ends (and, in attributes, all three blanks to
      // spaces); a reference keeps the character.
      case '\r': rep = "&#13;"; break;
      case '\n': rep = attr ? "&#10;" : "\n"; break;
      case '\t': rep = attr ? "&#9;" : "\t"; break;
      default: rep = kReplacement;  // other C0 controls are not XML characters
    }
    out.append(s.substr(run, i - run));
    out += rep;
    i++;
    run = i;
  }
  out.append(s.substr(run));
}

std::string SanitizeURL(std::string_view url, bool allow_png_data) {
  // Browsers drop leading and trailing blanks and controls, and tabs and
  // line breaks anywhere, before they look at the scheme.
  while (!url.empty() && IsBlankOrControl(url.front())) url.remove_prefix(1);
  while (!url.empty() && IsBlankOrControl(url.back())) url.remove_suffix(1);
  std::string clean;
  clean.reserve(url.size());
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') clean += c;
  }
  if (RelativeReference(clean)) return clean;
  std::string scheme = base::ToLowerASCII(std::string_view(clean).substr(0, clean.find(':')));
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return clean;
  constexpr std::string_view kPNG = "data:image/png;base64,";
  if (allow_png_data && clean.size() > kPNG.size() &&
      base::EqualFoldASCII(std::string_view(clean).substr(0, kPNG.size()), kPNG)) {
    std::string_view data = std::string_view(clean).substr(kPNG.size());
    bool ok = true;
    for (char c : data) ok = ok && IsBase64(c);
    if (ok) return clean;
  }
  return "#";
}

std::optional<std::string> SanitizeStyle(std::string_view css) {
  css = TrimCSSSpace(css);
  if (!css.empty() && css.back() == ';') css = TrimCSSSpace(css.substr(0, css.size() - 1));
  std::size_t colon = css.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (TrimCSSSpace(css.substr(0, colon)) != "width") return std::nullopt;
  std::string_view value = TrimCSSSpace(css.substr(colon + 1));
  if (value.size() < 2 || value.back() != '%') return std::nullopt;
  std::string_view number = value.substr(0, value.size() - 1);
  if (!IsCSSNumber(number)) return std::nullopt;
  return "width:" + std::string(value);
}

Writer::Writer(Sink& sink, const base::Context& ctx) : sink_(sink), ctx_(ctx) {
  buf_.reserve(kFlushAt + kFlushAt / 4);
  done_ = ctx_.OnDone([this] { ended_.store(true, std::memory_order_relaxed); });
}

Writer::~Writer() = default;

bool Writer::SymbolDefined(std::string_view id) {
  if (symbol_depth_ == 0) return false;
  // A page shares a few dozen drawings at most: a list beats a tree here.
  if (std::ranges::find(symbols_, id) != symbols_.end()) return true;
  symbols_.emplace_back(id);
  return false;
}

bool Writer::StopNow() {
  if (err_) return true;
  if (ended_.load(std::memory_order_relaxed)) {
    err_ = Wrap("render page", ctx_.Err().value_or(Error(base::ErrCanceled)));
    buf_.clear();
    return true;
  }
  return false;
}

void Writer::Put(std::string_view s) {
  buf_.append(s);
  if (buf_.size() >= kFlushAt) Flush();
}

void Writer::Flush() {
  if (capturing_ > 0 || Stopped() || buf_.empty()) return;
  auto written = sink_.Write(buf_);
  buf_.clear();
  if (!written) err_ = Wrap("write page", std::move(written).error());
}

void Writer::NameFailure(std::string_view source) {
  Flush();
  if (!Stopped() || named_) return;
  err_ = Wrap(source, std::move(*err_));
  named_ = true;
}

Result<void> Writer::Finish() {
  Flush();
  if (err_) return *err_;
  return Ok();
}

void Writer::EndCapture(Fragment& kept, std::size_t start) {
  // A writer that stopped meanwhile dropped its buffer.
  if (Stopped() || buf_.size() < start) return;
  kept.markup_.assign(buf_, start);
  kept.owner_ = this;
  kept.symbol_epoch_ = symbol_epoch_;
  kept.lf_dropping_tag_last_ = after_lf_dropping_tag_;
  if (buf_.size() >= kFlushAt) Flush();
}

void Writer::Write(const Fragment& fragment) {
  if (Stopped()) return;
  if (fragment.owner_ == nullptr) return;  // captured while stopped
  QV_CHECK(fragment.owner_ == this && fragment.symbol_epoch_ == symbol_epoch_,
           "a captured fragment is written again only by its writer, within the symbols it was captured with");
  KeepLeadingLineFeed(fragment.markup_);
  Put(fragment.markup_);
  after_lf_dropping_tag_ = fragment.lf_dropping_tag_last_;
}

void Writer::Doctype() {
  if (Stopped()) return;
  Put("<!DOCTYPE html>\n");
}

void Writer::KeepLeadingLineFeed(std::string_view content) {
  if (content.empty()) return;
  // An HTML parser drops one line feed right after <textarea> and <pre>:
  // the extra one keeps a value's own first line feed through a save.
  if (after_lf_dropping_tag_ && content.front() == '\n') buf_ += '\n';
  after_lf_dropping_tag_ = false;
}

void Writer::Text(std::string_view text) {
  if (Stopped()) return;
  KeepLeadingLineFeed(text);
  AppendEscaped(buf_, text, EscapeMode::Text);
  if (buf_.size() >= kFlushAt) Flush();
}

void Writer::WriteNumber(std::int64_t number) {
  if (Stopped()) return;
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, number);
  after_lf_dropping_tag_ = false;
  Put(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
}

void Writer::Raw(const RawHTML& markup) {
  if (Stopped()) return;
  KeepLeadingLineFeed(markup.View());
  Put(markup.View());
}

void Writer::WriteAttr(std::string_view element, const Attr& attr) {
  std::string_view name = attr.name_.View();
  switch (attr.type_) {
    case Attr::Type::Absent: return;
    case Attr::Type::Flag:
      buf_ += ' ';
      buf_ += name;
      buf_ += "=\"";
      buf_ += name;
      buf_ += '"';
      return;
    case Attr::Type::Number: {
      char digits[24];
      auto r = std::to_chars(digits, digits + sizeof digits, attr.number_);
      buf_ += ' ';
      buf_ += name;
      buf_ += "=\"";
      buf_.append(digits, static_cast<std::size_t>(r.ptr - digits));
      buf_ += '"';
      return;
    }
    case Attr::Type::Text: break;
  }
  if (attr.plain_) {
    buf_ += ' ';
    buf_ += name;
    buf_ += "=\"";
    buf_ += attr.text_;
    buf_ += '"';
    return;
  }
  std::string sanitised;
  std::string_view value = attr.text_;
  switch (attr.name_.Kind()) {
    case AttrKind::Text: break;
    case AttrKind::URL:
      if (PlainRelativeURL(value)) break;
      sanitised = SanitizeURL(value, element == "img" && name == "src");
      value = sanitised;
      break;
    case AttrKind::Style: {
      auto css = SanitizeStyle(value);
      if (!css) return;
      sanitised = std::move(*css);
      value = sanitised;
      break;
    }
    case AttrKind::Script:
      QV_CHECK(attr.constant_, "attributes that htmx runs as code take string literals only");
      break;
  }
  buf_ += ' ';
  buf_ += name;
  buf_ += "=\"";
  AppendEscaped(buf_, value, EscapeMode::Attribute);
  buf_ += '"';
}

bool Writer::OpenTag(std::string_view name, Attrs attrs, bool void_element) {
  if (Stopped()) return false;
  buf_ += '<';
  buf_ += name;
  for (const Attr& a : attrs) WriteAttr(name, a);
  buf_ += void_element ? " />" : ">";
  after_lf_dropping_tag_ = !void_element && (name == "textarea" || name == "pre");
  if (buf_.size() >= kFlushAt) Flush();
  return !err_;
}

void Writer::CloseTag(std::string_view name) {
  if (Stopped()) return;
  after_lf_dropping_tag_ = false;
  buf_ += "</";
  buf_ += name;
  buf_ += '>';
  if (buf_.size() >= kFlushAt) Flush();
}

void Writer::Element(ElementName name, Attrs attrs, std::string_view text) {
  if (!OpenTag(name.View(), attrs, false)) return;
  Text(text);
  CloseTag(name.View());
}

void Writer::Element(ElementName name, Attrs attrs) {
  if (!OpenTag(name.View(), attrs, false)) return;
  CloseTag(name.View());
}

void Writer::Void(VoidName name, Attrs attrs) { OpenTag(name.View(), attrs, true); }

void Writer::InlineScript(const Script& code, Attrs attrs) {
  if (!OpenTag("script", attrs, false)) return;
  // The comment markers hide the section markers from JavaScript; to XML
  // the code is character data, so "<" and "&" in it need no escapes.
  Put("//<![CDATA[\n");
  Put(code.View());
  Put("\n//]]>");
  CloseTag("script");
}

void Writer::ExternalScript(Attrs attrs) {
  if (!OpenTag("script", attrs, false)) return;
  CloseTag("script");
}

void Writer::JSONIsland(std::string_view id, const nlohmann::ordered_json& value) {
  if (Stopped()) return;
  std::string json;
  try {
    json = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    err_ = Error(std::string("encode JSON island: ") + e.what());
    return;
  }
  if (!OpenTag("script", {{"type", "application/json"}, {"id", id}}, false)) return;
  Put(HTMLSafeJSON(json));
  CloseTag("script");
}

Result<std::string> RenderToString(const base::Context& ctx, const Component& component) {
  std::string out;
  StringSink sink(out);
  Writer w(sink, ctx);
  if (component) component(w);
  QV_RETURN_IF_ERROR(w.Finish());
  return out;
}

}  // namespace quorvane::html
