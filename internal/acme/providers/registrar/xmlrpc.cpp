#include "acme/providers/xmlrpc.h"

#include <charconv>
#include <pugixml.hpp>
#include <sstream>

#include "acme/providers/common.h"
#include "base/base64.h"
#include "base/strings.h"

namespace quorvane::acme::providers::xmlrpc {

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}
Value Value::Int(std::int32_t i) {
  Value v;
  v.kind_ = Kind::Int;
  v.i_ = i;
  return v;
}
Value Value::Double(double d) {
  Value v;
  v.kind_ = Kind::Double;
  v.d_ = d;
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.s_ = std::move(s);
  return v;
}
Value Value::Base64(std::string bytes) {
  Value v = String(std::move(bytes));
  v.kind_ = Kind::Base64;
  return v;
}
Value Value::DateTime(std::string text) {
  Value v = String(std::move(text));
  v.kind_ = Kind::DateTime;
  return v;
}
Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}
Value Value::Struct(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Struct;
  v.members_ = std::move(members);
  return v;
}

const Value* Value::Find(std::string_view name) const {
  for (const auto& [k, v] : members_) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::string Value::Text(std::string_view name) const {
  const Value* v = Find(name);
  if (!v) return "";
  if (v->kind_ == Kind::String) return v->s_;
  if (v->kind_ == Kind::Int) return std::to_string(v->i_);
  return "";
}

namespace {

// Encoding

void Put(pugi::xml_node parent, const Value& v) {
  auto value = parent.append_child("value");
  auto typed = [&](const char* name, const std::string& text) {
    value.append_child(name).append_child(pugi::node_pcdata).set_value(text.c_str());
  };
  switch (v.Type()) {
    case Value::Kind::Nil:
      value.append_child("nil");
      break;
    case Value::Kind::Bool:
      typed("boolean", v.AsBool() ? "1" : "0");
      break;
    case Value::Kind::Int:
      typed("int", std::to_string(v.AsInt()));
      break;
    case Value::Kind::Double: {
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.AsDouble());
      typed("double", ec == std::errc() ? std::string(buf, end) : "0");
      break;
    }
    case Value::Kind::String:
      typed("string", v.AsString());
      break;
    case Value::Kind::Base64:
      typed("base64", base::EncodeBase64(v.AsString()));
      break;
    case Value::Kind::DateTime:
      typed("dateTime.iso8601", v.AsString());
      break;
    case Value::Kind::Array: {
      auto data = value.append_child("array").append_child("data");
      for (const auto& item : v.Items()) Put(data, item);
      break;
    }
    case Value::Kind::Struct: {
      auto s = value.append_child("struct");
      for (const auto& [name, member] : v.Members()) {
        auto m = s.append_child("member");
        m.append_child("name").append_child(pugi::node_pcdata).set_value(name.c_str());
        Put(m, member);
      }
      break;
    }
  }
}

std::string Saved(const pugi::xml_document& doc) {
  std::ostringstream out;
  out << "<?xml version=\"1.0\"?>\n";
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

// Decoding

struct Bad {
  std::string What;
};

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The text of a node: its character data, which must stand alone.
Result<std::string> TextOf(pugi::xml_node n, std::string_view what) {
  std::string out;
  for (auto c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      out += c.value();
    } else if (c.type() == pugi::node_element) {
      return Error(std::string(what) + " holds an element <" + c.name() + ">");
    }
  }
  return out;
}

// The element children of n; text beside them must be blank.
Result<std::vector<pugi::xml_node>> Elements(pugi::xml_node n) {
  std::vector<pugi::xml_node> out;
  for (auto c : n.children()) {
    if (c.type() == pugi::node_element) {
      out.push_back(c);
    } else if ((c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) && !Blank(c.value())) {
      return Error(std::string("text beside elements in <") + n.name() + ">");
    }
  }
  return out;
}

Result<pugi::xml_node> OnlyChild(pugi::xml_node n, std::string_view name) {
  QV_ASSIGN_OR_RETURN(auto kids, Elements(n));
  if (kids.size() != 1 || kids[0].name() != name) {
    return Error(std::string("<") + n.name() + "> must hold one <" + std::string(name) + ">");
  }
  return kids[0];
}

Result<Value> ValueOf(pugi::xml_node value, int depth) {
  if (depth > kMaxDepth) return Error("values nested deeper than " + std::to_string(kMaxDepth) + " levels");
  // A value without a type element is a string.
  if (!value.find_child([](pugi::xml_node c) { return c.type() == pugi::node_element; })) {
    QV_ASSIGN_OR_RETURN(std::string s, TextOf(value, "<value>"));
    return Value::String(std::move(s));
  }
  QV_ASSIGN_OR_RETURN(auto kids, Elements(value));
  if (kids.size() > 1) return Error("<value> holds more than one type");
  pugi::xml_node t = kids[0];
  const std::string_view type = t.name();
  if (type == "array") {
    QV_ASSIGN_OR_RETURN(auto data, OnlyChild(t, "data"));
    QV_ASSIGN_OR_RETURN(auto items, Elements(data));
    std::vector<Value> out;
    for (auto item : items) {
      if (std::string_view(item.name()) != "value") return Error(std::string("<data> holds <") + item.name() + ">");
      QV_ASSIGN_OR_RETURN(auto v, ValueOf(item, depth + 1));
      out.push_back(std::move(v));
    }
    return Value::Array(std::move(out));
  }
  if (type == "struct") {
    QV_ASSIGN_OR_RETURN(auto members, Elements(t));
    std::vector<Value::Member> out;
    for (auto m : members) {
      if (std::string_view(m.name()) != "member") return Error(std::string("<struct> holds <") + m.name() + ">");
      QV_ASSIGN_OR_RETURN(auto parts, Elements(m));
      if (parts.size() != 2 || std::string_view(parts[0].name()) != "name" ||
          std::string_view(parts[1].name()) != "value") {
        return Error("a <member> must hold <name> and <value>");
      }
      QV_ASSIGN_OR_RETURN(std::string name, TextOf(parts[0], "<name>"));
      QV_ASSIGN_OR_RETURN(auto v, ValueOf(parts[1], depth + 1));
      out.emplace_back(std::move(name), std::move(v));
    }
    return Value::Struct(std::move(out));
  }
  if (type == "nil" || type == "ex:nil") return Value::Nil();
  QV_ASSIGN_OR_RETURN(std::string text, TextOf(t, "<" + std::string(type) + ">"));
  if (type == "string") return Value::String(std::move(text));
  const std::string_view trimmed = base::TrimSpace(text);
  if (type == "int" || type == "i4") {
    long long n = 0;
    std::string_view digits = trimmed.starts_with('+') ? trimmed.substr(1) : trimmed;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || end != digits.data() + digits.size() || ec == std::errc::invalid_argument) {
      return Error("<" + std::string(type) + "> is no whole number: " + BodySnippet(trimmed));
    }
    if (ec == std::errc::result_out_of_range || n < INT32_MIN || n > INT32_MAX) {
      return Error("<" + std::string(type) + "> beyond 32 bits: " + BodySnippet(trimmed));
    }
    return Value::Int(static_cast<std::int32_t>(n));
  }
  if (type == "boolean") {
    if (trimmed == "1") return Value::Bool(true);
    if (trimmed == "0") return Value::Bool(false);
    return Error("<boolean> is neither 0 nor 1: " + BodySnippet(trimmed));
  }
  if (type == "double") {
    double d = 0;
    auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), d);
    if (trimmed.empty() || ec != std::errc() || end != trimmed.data() + trimmed.size()) {
      return Error("<double> is no number: " + BodySnippet(trimmed));
    }
    return Value::Double(d);
  }
  if (type == "base64") {
    std::string packed;
    for (char c : text) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') packed += c;
    }
    auto bytes = base::DecodeBase64(packed);
    if (!bytes) return Error("<base64> is not base64: " + bytes.error().Message());
    return Value::Base64(std::move(*bytes));
  }
  if (type == "dateTime.iso8601") {
    if (trimmed.size() < 17 || trimmed.find_first_not_of("0123456789T:-+Z.") != std::string_view::npos) {
      return Error("<dateTime.iso8601> is no time: " + BodySnippet(trimmed));
    }
    return Value::DateTime(std::string(trimmed));
  }
  return Error("unknown type <" + std::string(type) + ">");
}

// The root element of an XML-RPC document, refusing DOCTYPEs.
Result<pugi::xml_node> Root(pugi::xml_document& doc, std::string_view xml, std::string_view want) {
  auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype);
  if (!parsed) return Error(std::string("the answer is no XML (") + parsed.description() + "): " + BodySnippet(xml));
  for (auto c : doc.children()) {
    if (c.type() == pugi::node_doctype) return Error("the document has a DOCTYPE, which XML-RPC never uses");
  }
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != want) {
    return Error("the document is no <" + std::string(want) + ">: " + BodySnippet(xml));
  }
  return root;
}

Result<std::vector<Value>> Params(pugi::xml_node params) {
  std::vector<Value> out;
  QV_ASSIGN_OR_RETURN(auto kids, Elements(params));
  for (auto p : kids) {
    if (std::string_view(p.name()) != "param") return Error(std::string("<params> holds <") + p.name() + ">");
    QV_ASSIGN_OR_RETURN(auto value, OnlyChild(p, "value"));
    QV_ASSIGN_OR_RETURN(auto v, ValueOf(value, 1));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

std::string EncodeCall(std::string_view method, const std::vector<Value>& params) {
  pugi::xml_document doc;
  auto call = doc.append_child("methodCall");
  call.append_child("methodName").append_child(pugi::node_pcdata).set_value(std::string(method).c_str());
  auto ps = call.append_child("params");
  for (const auto& p : params) Put(ps.append_child("param"), p);
  return Saved(doc);
}

std::string EncodeResponse(const Value& result) {
  pugi::xml_document doc;
  Put(doc.append_child("methodResponse").append_child("params").append_child("param"), result);
  return Saved(doc);
}

std::string EncodeFault(const Fault& fault) {
  pugi::xml_document doc;
  Put(doc.append_child("methodResponse").append_child("fault"),
      Value::Struct({{"faultCode", Value::Int(fault.Code)}, {"faultString", Value::String(fault.Text)}}));
  return Saved(doc);
}

Result<Response> DecodeResponse(std::string_view xml) {
  pugi::xml_document doc;
  QV_ASSIGN_OR_RETURN(auto root, Root(doc, xml, "methodResponse"));
  QV_ASSIGN_OR_RETURN(auto kids, Elements(root));
  if (kids.size() != 1) return Error("a <methodResponse> must hold <params> or <fault>");
  Response out;
  if (std::string_view(kids[0].name()) == "fault") {
    QV_ASSIGN_OR_RETURN(auto value, OnlyChild(kids[0], "value"));
    QV_ASSIGN_OR_RETURN(auto v, ValueOf(value, 1));
    const Value* code = v.Find("faultCode");
    if (v.Type() != Value::Kind::Struct || !code) return Error("a fault without faultCode");
    if (code->Type() != Value::Kind::Int) return Error("a fault whose faultCode is no int");
    const Value* text = v.Find("faultString");
    out.Fault = Fault{.Code = code->AsInt(), .Text = text ? text->AsString() : ""};
    return out;
  }
  if (std::string_view(kids[0].name()) != "params") return Error("a <methodResponse> must hold <params> or <fault>");
  QV_ASSIGN_OR_RETURN(auto params, Params(kids[0]));
  if (params.size() != 1) return Error("a <methodResponse> must hold one <param>");
  out.Result = std::move(params[0]);
  return out;
}

Result<Call> DecodeCall(std::string_view xml) {
  pugi::xml_document doc;
  QV_ASSIGN_OR_RETURN(auto root, Root(doc, xml, "methodCall"));
  QV_ASSIGN_OR_RETURN(auto kids, Elements(root));
  Call out;
  bool named = false;
  for (auto k : kids) {
    if (std::string_view(k.name()) == "methodName") {
      QV_ASSIGN_OR_RETURN(out.Method, TextOf(k, "<methodName>"));
      named = true;
    } else if (std::string_view(k.name()) == "params") {
      QV_ASSIGN_OR_RETURN(out.Params, Params(k));
    } else {
      return Error(std::string("<methodCall> holds <") + k.name() + ">");
    }
  }
  if (!named || out.Method.empty()) return Error("a <methodCall> without <methodName>");
  return out;
}

Result<Value> Invoke(const base::Context& ctx, const API& api, std::string_view step, const std::string& url,
                     std::string_view method, const std::vector<Value>& params) {
  httpc::Request req;
  req.Method = "POST";
  req.URL = url;
  req.Header.emplace_back("Content-Type", "text/xml");
  req.Body = EncodeCall(method, params);
  QV_ASSIGN_OR_RETURN(auto res, api.Expect2xx(ctx, step, std::move(req)));
  auto answer = DecodeResponse(res.Body);
  if (!answer) return api.Fail(step, answer.error().Message());
  if (answer->Fault) {
    return api.Fail(step, "fault " + std::to_string(answer->Fault->Code) + ": " + BodySnippet(answer->Fault->Text));
  }
  return std::move(answer->Result);
}

}  // namespace quorvane::acme::providers::xmlrpc
