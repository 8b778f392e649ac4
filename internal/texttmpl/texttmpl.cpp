#include "texttmpl/texttmpl.h"

#include <cctype>
#include <fmt/format.h>
#include <vector>

namespace quorvane::texttmpl {

struct Template::Node {
  enum class Kind { List, Text, Field, If };
  Kind K = Kind::List;
  std::string Value;  // text, or the key of a field or condition
  int Line = 1;
  std::vector<Node> Then;
  std::vector<Node> Else;
  bool HasElse = false;
};

namespace {

using Node = Template::Node;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsIdent(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!(std::isalpha(c) || c == '_' || (i > 0 && std::isdigit(c)))) return false;
  }
  return true;
}

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

int LinesIn(std::string_view s) {
  int n = 0;
  for (char c : s) n += c == '\n' ? 1 : 0;
  return n;
}

// A field reference ".key"; nullopt-like empty result when w is not one.
std::string_view FieldKey(std::string_view w) {
  if (w.size() < 2 || w[0] != '.') return {};
  std::string_view key = w.substr(1);
  return IsIdent(key) ? key : std::string_view{};
}

struct Parser {
  std::string_view name;
  std::string_view text;

  Error Fail(int line, std::string_view what) const { return Error(fmt::format("template: {}:{}: {}", name, line, what)); }

  Result<Node> Run() {
    Node root;
    // The open lists, innermost last: each If's branch being filled.
    std::vector<Node*> stack{&root};
    std::size_t pos = 0;
    int line = 1;
    bool trim_next = false;
    while (pos <= text.size()) {
      std::size_t open = text.find("{{", pos);
      std::string_view chunk = text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
      std::size_t action_start = open == std::string_view::npos ? 0 : open + 2;
      bool trim_left = open != std::string_view::npos && action_start + 1 < text.size() &&
                       text[action_start] == '-' && IsSpace(text[action_start + 1]);
      int chunk_line = line;
      line += LinesIn(chunk);
      std::string_view kept = chunk;
      if (trim_next) {
        while (!kept.empty() && IsSpace(kept.front())) kept.remove_prefix(1);
      }
      if (trim_left) {
        while (!kept.empty() && IsSpace(kept.back())) kept.remove_suffix(1);
      }
      if (!kept.empty()) {
        Node t;
        t.K = Node::Kind::Text;
        t.Value = std::string(kept);
        t.Line = chunk_line;
        Current(stack).push_back(std::move(t));
      }
      if (open == std::string_view::npos) break;
      std::size_t close = text.find("}}", action_start);
      if (close == std::string_view::npos) return Fail(line, "unclosed action");
      std::string_view body = text.substr(action_start, close - action_start);
      int action_line = line;
      line += LinesIn(body);
      if (trim_left) body.remove_prefix(2);
      trim_next = body.size() >= 2 && body.back() == '-' && IsSpace(body[body.size() - 2]);
      if (trim_next) body.remove_suffix(2);
      pos = close + 2;
      auto r = Action(stack, Words(body), action_line);
      if (!r) return std::move(r).error();
    }
    if (stack.size() > 1) return Fail(line, "unexpected EOF");
    return root;
  }

  static std::vector<Node>& Current(std::vector<Node*>& stack) {
    Node* n = stack.back();
    if (n->K == Node::Kind::If) return n->HasElse ? n->Else : n->Then;
    return n->Then;
  }

  Result<void> Action(std::vector<Node*>& stack, const std::vector<std::string_view>& w, int line) {
    if (w.empty()) return Fail(line, "missing value for command");
    if (w[0] == "if") {
      if (w.size() != 2 || FieldKey(w[1]).empty()) return Fail(line, "if needs one key, as in {{if .key}}");
      if (static_cast<int>(stack.size()) > kMaxDepth) return Fail(line, fmt::format("nesting deeper than {}", kMaxDepth));
      Node n;
      n.K = Node::Kind::If;
      n.Value = std::string(FieldKey(w[1]));
      n.Line = line;
      auto& list = Current(stack);
      list.push_back(std::move(n));
      stack.push_back(&list.back());
      return Ok();
    }
    if (w[0] == "else") {
      if (w.size() != 1) return Fail(line, "unexpected words after {{else}}");
      if (stack.size() < 2 || stack.back()->HasElse) return Fail(line, "unexpected {{else}}");
      stack.back()->HasElse = true;
      return Ok();
    }
    if (w[0] == "end") {
      if (w.size() != 1) return Fail(line, "unexpected words after {{end}}");
      if (stack.size() < 2) return Fail(line, "unexpected {{end}}");
      stack.pop_back();
      return Ok();
    }
    if (std::string_view key = FieldKey(w[0]); !key.empty()) {
      if (w.size() != 1) return Fail(line, fmt::format("unexpected \"{}\" in operand", w[1]));
      Node n;
      n.K = Node::Kind::Field;
      n.Value = std::string(key);
      n.Line = line;
      Current(stack).push_back(std::move(n));
      return Ok();
    }
    if (IsIdent(w[0])) return Fail(line, fmt::format("function \"{}\" not defined", w[0]));
    return Fail(line, fmt::format("unexpected \"{}\" in command", w[0]));
  }
};

Result<void> ExecList(std::string_view name, const std::vector<Node>& nodes, const Data& data, MissingKey missing,
                      std::string& out) {
  for (const Node& n : nodes) {
    switch (n.K) {
      case Node::Kind::Text:
        out += n.Value;
        break;
      case Node::Kind::Field:
      case Node::Kind::If: {
        auto it = data.find(n.Value);
        if (it == data.end() && missing == MissingKey::Error) {
          return Error(fmt::format("template: {}:{}: map has no entry for key \"{}\"", name, n.Line, n.Value));
        }
        std::string_view value = it == data.end() ? std::string_view{} : std::string_view(it->second);
        if (n.K == Node::Kind::Field) {
          out += value;
        } else {
          QV_RETURN_IF_ERROR(ExecList(name, value.empty() ? n.Else : n.Then, data, missing, out));
        }
        break;
      }
      case Node::Kind::List:
        QV_RETURN_IF_ERROR(ExecList(name, n.Then, data, missing, out));
        break;
    }
  }
  return Ok();
}

}  // namespace

Template::Template(std::string name, std::unique_ptr<Node> root) : name_(std::move(name)), root_(std::move(root)) {}
Template::~Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  if (text.size() > kMaxTemplateBytes) {
    return Error(fmt::format("template: {}: larger than {} bytes", name, kMaxTemplateBytes));
  }
  Parser p{name, text};
  auto root = p.Run();
  if (!root) return std::move(root).error();
  return Template(std::string(name), std::make_unique<Node>(std::move(*root)));
}

Result<std::string> Template::Execute(const Data& data, MissingKey missing) const {
  std::string out;
  QV_RETURN_IF_ERROR(ExecList(name_, root_->Then, data, missing, out));
  return out;
}

}  // namespace quorvane::texttmpl
