#include "i18n/format.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace quorvane::i18n {

std::string Arg::String() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Error& e) const { return e.Message(); }
  };
  return std::visit(Visitor{}, v_);
}

namespace {

std::string KindName(const Arg& a) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string&) const { return "string"; }
    std::string operator()(std::int64_t) const { return "int"; }
    std::string operator()(std::uint64_t) const { return "uint"; }
    std::string operator()(double) const { return "float64"; }
    std::string operator()(bool) const { return "bool"; }
    std::string operator()(const Error&) const { return "error"; }
  };
  return std::visit(Visitor{}, a.Get());
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    auto d = base::DecodeUTF8(s);
    s.remove_prefix(d ? d->Size : 1);
    n++;
  }
  return n;
}

struct Spec {
  bool minus = false;
  bool zero = false;
  bool plus = false;
  std::size_t width = 0;
  bool has_width = false;
};

void Pad(std::string& out, const std::string& body, const Spec& spec, bool numeric) {
  std::size_t len = RuneCount(body);
  if (!spec.has_width || len >= spec.width) {
    out += body;
    return;
  }
  std::size_t fill = spec.width - len;
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zero padding goes after the sign.
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
      out += body[0];
      out.append(fill, '0');
      out.append(body, 1);
    } else {
      out.append(fill, '0');
      out += body;
    }
  } else {
    out.append(fill, spec.zero ? '0' : ' ');
    out += body;
  }
}

void FormatOne(std::string& out, char verb, const Arg& a, const Spec& spec) {
  switch (verb) {
    case 's':
    case 'v':
      Pad(out, a.String(), spec, false);
      return;
    case 'q':
      Pad(out, base::Quote(a.String()), spec, false);
      return;
    case 'd': {
      const auto& v = a.Get();
      std::string body;
      if (auto* i = std::get_if<std::int64_t>(&v)) {
        body = std::to_string(*i);
        if (spec.plus && *i >= 0) body = "+" + body;
      } else if (auto* u = std::get_if<std::uint64_t>(&v)) {
        body = std::to_string(*u);
        if (spec.plus) body = "+" + body;
      } else if (auto* s = std::get_if<std::string>(&v); s != nullptr && base::ParseInt(*s)) {
        // Stored messages keep every argument as text; a decimal one still prints as a number.
        auto n = *base::ParseInt(*s);
        body = std::to_string(n);
        if (spec.plus && n >= 0) body = "+" + body;
      } else {
        out += "%!d(" + KindName(a) + "=" + a.String() + ")";
        return;
      }
      Pad(out, body, spec, true);
      return;
    }
    default:
      out += std::string("%!") + verb + "(" + KindName(a) + "=" + a.String() + ")";
  }
}

}  // namespace

std::string Sprintf(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t arg_num = 0;
  bool reordered = false;
  std::size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      auto next = format.find('%', i);
      if (next == std::string_view::npos) next = format.size();
      out.append(format.substr(i, next - i));
      i = next;
      continue;
    }
    i++;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    while (i < format.size()) {
      char f = format[i];
      if (f == '-') {
        spec.minus = true;
      } else if (f == '0') {
        spec.zero = !spec.minus;
      } else if (f == '+') {
        spec.plus = true;
      } else if (f == ' ' || f == '#') {
        // accepted and ignored
      } else {
        break;
      }
      i++;
    }
    bool bad_index = false;
    if (i < format.size() && format[i] == '[') {
      reordered = true;
      auto close = format.find(']', i);
      auto n = close == std::string_view::npos ? std::nullopt : base::ParseInt(format.substr(i + 1, close - i - 1));
      if (!n || *n < 1 || static_cast<std::size_t>(*n) > args.size()) {
        bad_index = true;
        i = close == std::string_view::npos ? i + 1 : close + 1;
      } else {
        arg_num = static_cast<std::size_t>(*n - 1);
        i = close + 1;
      }
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      spec.width = spec.width * 10 + static_cast<std::size_t>(format[i] - '0');
      spec.has_width = true;
      if (spec.width > 1000) spec.width = 1000;  // a hostile width must not allocate much
      i++;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    auto rune = base::DecodeUTF8(format.substr(i));
    std::size_t verb_len = rune ? rune->Size : 1;
    std::string_view verb_text = format.substr(i, verb_len);
    char verb = format[i];
    i += verb_len;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (bad_index) {
      out += "%!";
      out += verb_text;
      out += "(BADINDEX)";
      continue;
    }
    if (arg_num >= args.size()) {
      out += "%!";
      out += verb_text;
      out += "(MISSING)";
      continue;
    }
    if (verb_len != 1) {
      out += "%!";
      out += verb_text;
      out += "(" + KindName(args[arg_num]) + "=" + args[arg_num].String() + ")";
      arg_num++;
      continue;
    }
    FormatOne(out, verb, args[arg_num], spec);
    arg_num++;
  }
  if (!reordered && arg_num < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = arg_num; k < args.size(); k++) {
      if (k > arg_num) out += ", ";
      out += KindName(args[k]) + "=" + args[k].String();
    }
    out += ")";
  }
  return out;
}

}  // namespace quorvane::i18n
