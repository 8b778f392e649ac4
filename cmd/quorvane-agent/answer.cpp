#include "answer.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace quorvane::agentcmd {
namespace {

Result<const nlohmann::json*> Member(const nlohmann::json& answer, std::string_view key) {
  if (!answer.is_object()) return Error("decode the server's answer: not a JSON object");
  auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return static_cast<const nlohmann::json*>(nullptr);
  return &*it;
}

Error WrongType(std::string_view key, std::string_view want) {
  return Error("decode the server's answer: " + base::Quote(key) + " is not " + std::string(want));
}

}  // namespace

Result<std::string> answerText(const nlohmann::json& answer, std::string_view key) {
  QV_ASSIGN_OR_RETURN(const nlohmann::json* v, Member(answer, key));
  if (v == nullptr) return std::string();
  if (!v->is_string()) return WrongType(key, "a string");
  return v->get<std::string>();
}

Result<bool> answerSwitch(const nlohmann::json& answer, std::string_view key) {
  QV_ASSIGN_OR_RETURN(const nlohmann::json* v, Member(answer, key));
  if (v == nullptr) return false;
  if (!v->is_boolean()) return WrongType(key, "true or false");
  return v->get<bool>();
}

}  // namespace quorvane::agentcmd
