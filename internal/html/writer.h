#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

// An HTML writer that cannot be made to write markup from a value: element
// and attribute names, raw markup and inline scripts are compile-time
// constants, and every text and attribute value is escaped. The output is
// also well-formed XML (void elements as `<br />`, boolean attributes as
// `required="required"`, only the five XML entities), so tests parse pages
// with an XML parser. Content of a <textarea> or <pre> that starts with a
// line feed gets one more, as HTML serialisers do: the HTML parser drops
// the first (an XML parser keeps both).
namespace quorvane::html {

// Where a page's bytes go: a response body, a stream or a string.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes data whole or fails; the writer stops at the first failure.
  virtual Result<void> Write(std::string_view data) = 0;
};

// Appends to a string the caller owns; never fails.
class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  Result<void> Write(std::string_view data) override;

 private:
  std::string& out_;
};

namespace internal {

// Calling this in a constant evaluation stops compilation; the compiler's
// message then points at the refused constant.
void RefusedConstant(const char* why);

consteval std::size_t ConstLength(const char* s) {
  std::size_t n = 0;
  while (s[n] != '\0') n++;
  return n;
}

consteval bool ConstEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

consteval char ConstLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether s contains needle, ignoring ASCII case.
consteval bool ConstContainsFold(std::string_view s, std::string_view needle) {
  for (std::size_t i = 0; i + needle.size() <= s.size(); i++) {
    bool match = true;
    for (std::size_t j = 0; j < needle.size() && match; j++) match = ConstLower(s[i + j]) == ConstLower(needle[j]);
    if (match) return true;
  }
  return false;
}

consteval bool ConstStartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ConstContainsFold(s.substr(0, prefix.size()), prefix);
}

// Names are plain ASCII: a letter, then letters, digits and "-", plus "_",
// ":" and "." where extra says so.
consteval bool ConstValidName(std::string_view s, std::string_view extra) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '-';
    for (char e : extra) other = other || c == e;
    if (!(letter || (i > 0 && other))) return false;
  }
  return true;
}

inline constexpr std::string_view kVoidElements[] = {"area", "base", "br",    "col",   "embed", "hr",   "img",
                                                     "input", "link", "meta", "source", "track", "wbr"};

// Whether a constant attribute value can be written as it is: no byte the
// escaper would change, and for a URL a relative reference without blanks
// (what the sanitiser passes through unchanged). Styles always take the
// sanitiser.
consteval bool ConstPlainValue(std::string_view value, bool url, bool style) {
  if (style) return false;
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 && (url || b < 0x20)) return false;
    if (b >= 0x80 || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'') return false;
  }
  if (url) {
    for (char c : value) {
      if (c == '/' || c == '?' || c == '#') break;
      if (c == ':') return false;
    }
  }
  return true;
}

consteval bool ConstIsVoid(std::string_view name) {
  for (auto v : kVoidElements) {
    if (ConstEqual(name, v)) return true;
  }
  return false;
}

}  // namespace internal

// The name of an element with content or an end tag. Void elements go
// through VoidName; script elements through the writer's script methods.
class ElementName {
 public:
  consteval ElementName(const char* name)  // NOLINT(google-explicit-constructor)
      : name_(name, internal::ConstLength(name)) {
    if (!internal::ConstValidName(name_, "")) internal::RefusedConstant("element name: letters, digits and '-'");
    if (internal::ConstIsVoid(name_)) internal::RefusedConstant("void element: write it with Writer::Void");
    if (internal::ConstEqual(name_, "script") || internal::ConstEqual(name_, "style")) {
      internal::RefusedConstant("script and style elements have their own writer methods");
    }
  }
  constexpr std::string_view View() const { return name_; }

 private:
  std::string_view name_;
};

// The name of a void element (`<br />`, `<input ... />`, ...).
class VoidName {
 public:
  consteval VoidName(const char* name)  // NOLINT(google-explicit-constructor)
      : name_(name, internal::ConstLength(name)) {
    if (!internal::ConstIsVoid(name_)) internal::RefusedConstant("not a void element");
  }
  constexpr std::string_view View() const { return name_; }

 private:
  std::string_view name_;
};

// How the writer treats an attribute's value.
enum class AttrKind : std::uint8_t {
  Text,    // escaped
  URL,     // sanitised as a URL, then escaped
  Style,   // sanitised as CSS declarations; dropped when refused
  Script,  // run as code (event handlers, some htmx attributes): string literals only
};

// The name of an attribute. Event handlers (on..., hx-on...) and the htmx
// attributes that evaluate code take string literals only; srcdoc is refused.
class AttrName {
 public:
  consteval AttrName(const char* name)  // NOLINT(google-explicit-constructor)
      : name_(name, internal::ConstLength(name)), kind_(KindOf(name_)) {
    if (!internal::ConstValidName(name_, "_:.")) internal::RefusedConstant("attribute name: letters, digits, '-_:.'");
    if (internal::ConstEqual(name_, "srcdoc")) internal::RefusedConstant("srcdoc holds a whole document");
  }
  constexpr std::string_view View() const { return name_; }
  constexpr AttrKind Kind() const { return kind_; }

 private:
  static consteval AttrKind KindOf(std::string_view n) {
    using internal::ConstEqual;
    for (std::string_view u : {"href", "src", "action", "formaction", "xlink:href", "hx-get", "hx-post", "hx-put",
                               "hx-delete", "hx-patch"}) {
      if (ConstEqual(n, u)) return AttrKind::URL;
    }
    if (ConstEqual(n, "style")) return AttrKind::Style;
    // htmx evaluates filters in triggers and "js:" values in these as code.
    for (std::string_view s : {"hx-trigger", "hx-vals", "hx-headers", "hx-vars"}) {
      if (ConstEqual(n, s)) return AttrKind::Script;
    }
    using internal::ConstStartsWithFold;
    if (ConstStartsWithFold(n, "on") || ConstStartsWithFold(n, "hx-on") || ConstStartsWithFold(n, "data-hx-on")) {
      return AttrKind::Script;
    }
    return AttrKind::Text;
  }

  std::string_view name_;
  AttrKind kind_;
};

// One attribute of an element. A text value is escaped when written; a
// boolean is written as name="name" when true and left out when false.
class Attr {
 public:
  Attr(AttrName name, std::string_view value) : name_(name), text_(value) {}
  // A literal is checked while compiling: one that needs no escape and no
  // sanitising is copied as it is.
  template <std::size_t N>
  consteval Attr(AttrName name, const char (&literal)[N])  // NOLINT(google-explicit-constructor)
      : name_(name),
        text_(literal, N - 1),
        constant_(true),
        plain_(internal::ConstPlainValue(text_, name.Kind() == AttrKind::URL, name.Kind() == AttrKind::Style)) {}
  template <class B>
    requires std::same_as<B, bool>
  Attr(AttrName name, B on) : name_(name), type_(on ? Type::Flag : Type::Absent) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Attr(AttrName name, I number) : name_(name), number_(static_cast<std::int64_t>(number)), type_(Type::Number) {}

  // The attribute when cond holds; otherwise nothing is written.
  static Attr If(bool cond, Attr attr) {
    if (!cond) attr.type_ = Type::Absent;
    return attr;
  }

 private:
  friend class Writer;
  enum class Type : std::uint8_t { Text, Flag, Number, Absent };
  AttrName name_;
  std::string_view text_;
  std::int64_t number_ = 0;
  Type type_ = Type::Text;
  bool constant_ = false;
  bool plain_ = false;
};

using Attrs = std::initializer_list<Attr>;

// Markup written as it is. Only a compile-time constant makes one, so no
// value from a request can reach the page unescaped.
class RawHTML {
 public:
  consteval RawHTML(const char* markup)  // NOLINT(google-explicit-constructor)
      : markup_(markup, internal::ConstLength(markup)) {}
  constexpr std::string_view View() const { return markup_; }

 private:
  std::string_view markup_;
};

// The code of an inline script, a compile-time constant. The writer wraps it
// as `//<![CDATA[ ... //]]>` so the page stays well-formed XML; code that
// could end the section or the element early is refused.
class Script {
 public:
  consteval Script(const char* code)  // NOLINT(google-explicit-constructor)
      : code_(code, internal::ConstLength(code)) {
    if (internal::ConstContainsFold(code_, "]]>")) internal::RefusedConstant("script holds ']]>'");
    if (internal::ConstContainsFold(code_, "</script")) internal::RefusedConstant("script holds '</script'");
    if (internal::ConstContainsFold(code_, "<!--")) internal::RefusedConstant("script holds '<!--'");
  }
  constexpr std::string_view View() const { return code_; }

 private:
  std::string_view code_;
};

// Returns url when it is a relative reference or an http:, https: or mailto:
// URL (with the blanks a browser ignores taken out), "data:image/png;base64,"
// data only when allow_png_data is set, and "#" for anything else.
std::string SanitizeURL(std::string_view url, bool allow_png_data);

// Returns the declarations when they are one "width:<number>%" (a trailing
// ";" and blanks allowed), or nullopt: no other CSS reaches a page.
std::optional<std::string> SanitizeStyle(std::string_view css);

// Appends text escaped for element content or a double-quoted attribute
// value: & < > " ' as the five XML entities, carriage returns (and in
// attributes tabs and line feeds) as character references so they survive
// parsing, invalid UTF-8 and characters XML cannot hold as U+FFFD.
enum class EscapeMode : std::uint8_t { Text, Attribute };
void AppendEscaped(std::string& out, std::string_view text, EscapeMode mode);

class Writer;

// Markup a writer wrote once (Writer::Capture), kept to be written again as
// it is: only a writer makes one, so it holds escaped text and checked
// markup like everything else the writer writes. Icons in it may refer to
// drawings written before it, so only the writer that captured it writes
// it again, inside the same sharing of symbols.
class Fragment {
 public:
  Fragment() = default;

 private:
  friend class Writer;
  std::string markup_;
  const Writer* owner_ = nullptr;
  std::uint64_t symbol_epoch_ = 0;
  bool lf_dropping_tag_last_ = false;
};

// A piece of a page: a function that writes into the writer.
using Component = std::function<void(Writer&)>;

// What Element accepts as children: something called with the writer, or
// with nothing.
template <class F, class W>
concept ChildrenOf = std::invocable<F&, W&> || std::invocable<F&>;

// Writes one page or fragment to a sink. Writes are buffered and sent in
// pieces; the writer stops at the first failed write or when its context
// ends, skips everything after, and Finish reports that error. Not
// thread-safe: one writer per rendering.
class Writer {
 public:
  Writer(Sink& sink, const base::Context& ctx);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // `<!DOCTYPE html>`.
  void Doctype();
  // Escaped text.
  void Text(std::string_view text);
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  void Text(I number) {
    WriteNumber(static_cast<std::int64_t>(number));
  }
  // A compile-time constant as it is.
  void Raw(const RawHTML& markup);

  // An element whose content children writes: a Component, or a lambda
  // without parameters that writes through a captured writer (nested
  // lambdas then need no parameter of their own to shadow).
  // An empty std::function writes an empty element.
  template <class F>
    requires ChildrenOf<F, Writer>
  void Element(ElementName name, Attrs attrs, F&& children) {
    if (!OpenTag(name.View(), attrs, /*void_element=*/false)) return;
    if constexpr (std::is_same_v<std::remove_cvref_t<F>, Component>) {
      if (!static_cast<bool>(children)) {
        CloseTag(name.View());
        return;
      }
    }
    if constexpr (std::invocable<F&, Writer&>) {
      std::invoke(children, *this);
    } else {
      std::invoke(children);
    }
    CloseTag(name.View());
  }
  template <class F>
    requires ChildrenOf<F, Writer>
  void Element(ElementName name, F&& children) {
    Element(name, {}, children);
  }
  // An element holding escaped text, or nothing.
  void Element(ElementName name, Attrs attrs, std::string_view text);
  void Element(ElementName name, Attrs attrs = {});
  // A void element: `<name ... />`.
  void Void(VoidName name, Attrs attrs = {});

  // `<script>` with a constant inline script.
  void InlineScript(const Script& code, Attrs attrs = {});
  // `<script ...></script>` loading a file (src and the like in attrs).
  void ExternalScript(Attrs attrs);
  // `<script type="application/json" id="...">` holding value as JSON in
  // which <, >, &, U+2028 and U+2029 are \u escapes, so no string in it can
  // end the element; invalid UTF-8 in strings becomes U+FFFD.
  void JSONIsland(std::string_view id, const nlohmann::ordered_json& value);

  // Writes what children writes, as Element does, and returns a copy of it
  // for Write. A stopped writer writes nothing and returns an empty copy.
  template <class F>
    requires ChildrenOf<F, Writer>
  Fragment Capture(F&& children) {
    Fragment kept;
    if (Stopped()) return kept;
    const std::size_t start = buf_.size();
    ++capturing_;
    if constexpr (std::invocable<F&, Writer&>) {
      std::invoke(children, *this);
    } else {
      std::invoke(children);
    }
    --capturing_;
    EndCapture(kept, start);
    return kept;
  }
  // Writes a copy again. It must come from this writer, taken while the
  // same symbols were shared (checked: anything else is a programming error).
  void Write(const Fragment& fragment);

  // Shared drawings (icons): inside a scope opened by ShareSymbols, the first
  // use of an id writes its definition and later uses refer to it, so a
  // long list carries each drawing once. Outside a scope every use is drawn
  // in full, so a part of the page that is swapped on its own (the scope's
  // region) takes no definition with it that the rest still needs. Scopes
  // nest; ids are forgotten when the outermost one closes.
  class SymbolScope {
   public:
    explicit SymbolScope(Writer& w) : w_(w) { ++w_.symbol_depth_; }
    ~SymbolScope() {
      if (--w_.symbol_depth_ == 0) {
        w_.symbols_.clear();
        ++w_.symbol_epoch_;
      }
    }
    SymbolScope(const SymbolScope&) = delete;
    SymbolScope& operator=(const SymbolScope&) = delete;

   private:
    Writer& w_;
  };
  SymbolScope ShareSymbols() { return SymbolScope(*this); }
  bool SharingSymbols() const { return symbol_depth_ > 0; }
  // Inside a scope: true when id was defined before in it; otherwise records
  // id and returns false, and the caller writes the definition. Outside a
  // scope: false.
  bool SymbolDefined(std::string_view id);

  // Whether the writer has stopped (a write failed or the context ended).
  bool Stopped() {
    if (!err_ && !ended_.load(std::memory_order_relaxed)) return false;
    return StopNow();
  }
  // Sends what is buffered and, when the writer has stopped, prefixes its
  // error with source once: a page component calls it last, so the error
  // names the page that failed.
  void NameFailure(std::string_view source);
  // Sends what is buffered; returns the first error, the context's error
  // when it ended during rendering, or success.
  Result<void> Finish();

 private:
  bool OpenTag(std::string_view name, Attrs attrs, bool void_element);
  void CloseTag(std::string_view name);
  void WriteAttr(std::string_view element, const Attr& attr);
  void WriteNumber(std::int64_t number);
  // Before the first content of a <textarea> or <pre>: doubles a leading
  // line feed, which the browser's parser would otherwise drop.
  void KeepLeadingLineFeed(std::string_view content);
  void Put(std::string_view s);
  void Flush();
  bool StopNow();
  void EndCapture(Fragment& kept, std::size_t start);

  Sink& sink_;
  base::Context ctx_;
  std::string buf_;
  std::optional<Error> err_;
  bool named_ = false;
  // The last thing written is the start tag of a <textarea> or <pre>.
  bool after_lf_dropping_tag_ = false;
  int symbol_depth_ = 0;
  std::vector<std::string> symbols_;
  // Bumped whenever the shared symbols are forgotten: a copy taken before
  // refers to drawings the page no longer holds.
  std::uint64_t symbol_epoch_ = 0;
  // While above zero the buffer is not sent: a capture copies it whole.
  int capturing_ = 0;
  std::atomic<bool> ended_{false};
  base::DoneRegistration done_;  // last: unregistered before the flag goes
};

// Renders component into a string (for fragments and tests).
Result<std::string> RenderToString(const base::Context& ctx, const Component& component);

}  // namespace quorvane::html
