#include "acme/providers/soap.h"

#include <pugixml.hpp>
#include <sstream>

#include "acme/providers/common.h"
#include "base/strings.h"

namespace quorvane::acme::providers::soap {
namespace {

constexpr int kMaxDepth = 64;
constexpr std::string_view kEncodingNS = "http://schemas.xmlsoap.org/soap/encoding/";

std::string LocalName(std::string_view name) {
  auto colon = name.find(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

pugi::xml_node Child(pugi::xml_node n, std::string_view local) {
  for (auto c : n.children()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == local) return c;
  }
  return {};
}

pugi::xml_node FirstElement(pugi::xml_node n) {
  for (auto c : n.children()) {
    if (c.type() == pugi::node_element) return c;
  }
  return {};
}

pugi::xml_node Body(pugi::xml_document& doc) {
  auto env = doc.document_element();
  if (LocalName(env.name()) != "Envelope") return {};
  return Child(env, "Body");
}

pugi::xml_document Skeleton(pugi::xml_node& body) {
  pugi::xml_document doc;
  auto env = doc.append_child("SOAP-ENV:Envelope");
  env.append_attribute("xmlns:SOAP-ENV") = std::string(kEnvelopeNS).c_str();
  env.append_attribute("xmlns:SOAP-ENC") = std::string(kEncodingNS).c_str();
  env.append_attribute("xmlns:xsd") = "http://www.w3.org/2001/XMLSchema";
  env.append_attribute("xmlns:xsi") = "http://www.w3.org/2001/XMLSchema-instance";
  env.append_attribute("xmlns:ns2") = "http://xml.apache.org/xml-soap";
  body = env.append_child("SOAP-ENV:Body");
  return doc;
}

std::string Saved(const pugi::xml_document& doc) {
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

void Put(pugi::xml_node n, const nlohmann::json& v) {
  auto type = n.append_attribute("xsi:type");
  if (v.is_object()) {
    type = "ns2:Map";
    for (const auto& [k, item] : v.items()) {
      auto i = n.append_child("item");
      auto key = i.append_child("key");
      key.append_attribute("xsi:type") = "xsd:string";
      key.text() = k.c_str();
      Put(i.append_child("value"), item);
    }
  } else if (v.is_array()) {
    type = "SOAP-ENC:Array";
    for (const auto& item : v) Put(n.append_child("item"), item);
  } else if (v.is_boolean()) {
    type = "xsd:boolean";
    n.text() = v.get<bool>() ? "true" : "false";
  } else if (v.is_number_integer()) {
    type = "xsd:int";
    n.text() = std::to_string(v.get<long long>()).c_str();
  } else if (v.is_number()) {
    type = "xsd:float";
    n.text() = v.dump().c_str();
  } else if (v.is_null()) {
    n.remove_attribute(type);
    n.append_attribute("xsi:nil") = "true";
  } else {
    type = "xsd:string";
    n.text() = v.get<std::string>().c_str();
  }
}

Result<nlohmann::json> ValueOf(pugi::xml_node n, int depth) {
  if (depth > kMaxDepth) return Error("values nested deeper than " + std::to_string(kMaxDepth) + " levels");
  std::string type = LocalName(n.attribute("xsi:type").value());
  std::vector<pugi::xml_node> items;
  for (auto c : n.children()) {
    if (c.type() == pugi::node_element) items.push_back(c);
  }
  if (items.empty()) {
    if (std::string_view(n.attribute("xsi:nil").value()) == "true") return nlohmann::json();
    std::string text = n.child_value();
    if (type == "int" || type == "integer" || type == "long") {
      auto v = base::ParseInt(base::TrimSpace(text));
      if (!v) return Error("<" + LocalName(n.name()) + "> is no whole number: " + BodySnippet(text));
      return nlohmann::json(*v);
    }
    if (type == "float" || type == "double") {
      auto j = ParseBounded(base::TrimSpace(text));
      if (!j.is_number()) return Error("<" + LocalName(n.name()) + "> is no number: " + BodySnippet(text));
      return j;
    }
    if (type == "boolean") return nlohmann::json(text == "true" || text == "1");
    if (type == "Map" || type == "Array") return type == "Map" ? nlohmann::json::object() : nlohmann::json::array();
    return nlohmann::json(text);
  }
  // A Map: items of key and value; anything else with children: an array.
  const bool map = type == "Map" || (LocalName(items[0].name()) == "item" && Child(items[0], "key"));
  nlohmann::json out = map ? nlohmann::json::object() : nlohmann::json::array();
  for (auto item : items) {
    if (map) {
      auto key = Child(item, "key"), value = Child(item, "value");
      if (!key || !value) return Error("a Map item without key and value");
      QV_ASSIGN_OR_RETURN(auto v, ValueOf(value, depth + 1));
      out[key.child_value()] = std::move(v);
    } else {
      QV_ASSIGN_OR_RETURN(auto v, ValueOf(item, depth + 1));
      out.push_back(std::move(v));
    }
  }
  return out;
}

Result<pugi::xml_node> BodyElement(pugi::xml_document& doc, std::string_view xml) {
  auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_doctype);
  if (!parsed) return Error(std::string("the answer is no XML (") + parsed.description() + "): " + BodySnippet(xml));
  for (auto c : doc.children()) {
    if (c.type() == pugi::node_doctype) return Error("the document has a DOCTYPE, which SOAP never uses");
  }
  auto body = Body(doc);
  if (!body) return Error("the document is no SOAP envelope: " + BodySnippet(xml));
  auto first = FirstElement(body);
  if (!first) return Error("the SOAP body is empty");
  return first;
}

}  // namespace

std::string Call(std::string_view ns, std::string_view method,
                 const std::vector<std::pair<std::string, std::string>>& params) {
  pugi::xml_node body;
  auto doc = Skeleton(body);
  doc.document_element().append_attribute("xmlns:ns1") = std::string(ns).c_str();
  auto m = body.append_child(("ns1:" + std::string(method)).c_str());
  for (const auto& [name, value] : params) {
    auto p = m.append_child(name.c_str());
    p.append_attribute("xsi:type") = "xsd:string";
    p.text() = value.c_str();
  }
  return Saved(doc);
}

std::string Answer(std::string_view ns, std::string_view method, const nlohmann::json& value) {
  pugi::xml_node body;
  auto doc = Skeleton(body);
  doc.document_element().append_attribute("xmlns:ns1") = std::string(ns).c_str();
  Put(body.append_child(("ns1:" + std::string(method) + "Response").c_str()).append_child("return"), value);
  return Saved(doc);
}

std::string FaultAnswer(const Fault& fault) {
  pugi::xml_node body;
  auto doc = Skeleton(body);
  auto f = body.append_child("SOAP-ENV:Fault");
  f.append_child("faultcode").text() = fault.Code.c_str();
  f.append_child("faultstring").text() = fault.Text.c_str();
  return Saved(doc);
}

Result<Message> ParseAnswer(std::string_view xml) {
  pugi::xml_document doc;
  QV_ASSIGN_OR_RETURN(auto first, BodyElement(doc, xml));
  Message out;
  out.Name = LocalName(first.name());
  if (out.Name == "Fault") {
    out.Fault = soap::Fault{.Code = Child(first, "faultcode").child_value(), .Text = Child(first, "faultstring").child_value()};
    if (out.Fault->Text.empty() && out.Fault->Code.empty()) return Error("a SOAP fault without faultcode or faultstring");
    return out;
  }
  auto ret = FirstElement(first);
  if (!ret) return Error("the answer <" + out.Name + "> holds no return value");
  QV_ASSIGN_OR_RETURN(out.Result, ValueOf(ret, 1));
  return out;
}

Result<Message> ParseCall(std::string_view xml) {
  pugi::xml_document doc;
  QV_ASSIGN_OR_RETURN(auto first, BodyElement(doc, xml));
  Message out;
  out.Name = LocalName(first.name());
  for (auto c : first.children()) {
    if (c.type() == pugi::node_element) out.Params.emplace_back(LocalName(c.name()), c.child_value());
  }
  return out;
}

}  // namespace quorvane::acme::providers::soap
