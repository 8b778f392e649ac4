#include "acme/providers/aws.h"

#include <cstdlib>
#include <map>

#include "base/strings.h"

namespace quorvane::acme::providers {

std::map<std::string, std::string> AWSProfileOf(std::string_view text, std::string_view profile) {
  std::map<std::string, std::string> out;
  bool in = false;
  for (auto raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    if (line.starts_with('[') && line.ends_with(']')) {
      std::string_view name = base::TrimSpace(line.substr(1, line.size() - 2));
      if (name.starts_with("profile ")) name = base::TrimSpace(name.substr(8));
      in = name == profile;
      continue;
    }
    auto eq = line.find('=');
    if (!in || eq == std::string_view::npos) continue;
    out[base::ToLowerASCII(base::TrimSpace(line.substr(0, eq)))] = std::string(base::TrimSpace(line.substr(eq + 1)));
  }
  return out;
}

Result<SigV4Credentials> ReadAWSCredentials(const Build& b, std::string_view code, ProfileVariable profile_var) {
  auto id = b.V.Get("AWS_ACCESS_KEY_ID");
  auto secret = b.V.Get("AWS_SECRET_ACCESS_KEY");
  if (id && !secret) return MissingVariables({"AWS_SECRET_ACCESS_KEY"});
  if (secret && !id) return MissingVariables({"AWS_ACCESS_KEY_ID"});
  if (id) return SigV4Credentials{*id, *secret, ""};
  auto file = b.V.Get("AWS_SHARED_CREDENTIALS_FILE");
  auto profile = profile_var == ProfileVariable::Read ? b.V.Get("AWS_PROFILE") : std::nullopt;
  if (!file && !profile) {
    if (profile_var == ProfileVariable::Read) {
      return MissingVariables({"AWS_ACCESS_KEY_ID", "AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE"});
    }
    return MissingVariables({"AWS_ACCESS_KEY_ID", "AWS_SHARED_CREDENTIALS_FILE"});
  }
  std::string path;
  if (file) {
    path = *file;
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    path = std::string(home) + "/.aws/credentials";
  }
  auto text = ReadVariableFile("AWS_SHARED_CREDENTIALS_FILE", path);
  if (!text) return Wrap(std::string(code) + ": read credentials file", std::move(text).error());
  const std::string name = profile ? *profile : "default";
  auto values = AWSProfileOf(*text, name);
  SigV4Credentials c{values["aws_access_key_id"], values["aws_secret_access_key"], values["aws_session_token"]};
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return Error(std::string(code) + ": the profile " + base::Quote(name) + " of " + path + " holds no access key");
  }
  return c;
}

Result<httpc::Request> SignedAWSRequest(const AWSCall& call, const SigV4Credentials& creds, std::string_view region,
                                        std::string_view service, base::Time now) {
  auto parts = SplitURL(call.Base + call.Path);
  if (!parts) return Error("bad API address " + call.Base);
  SigV4Request sreq{.Method = call.Method, .Host = parts->Authority, .Path = parts->PathAndQuery, .Query = call.Query,
                    .Header = call.Header, .Body = call.Body};
  httpc::Request req;
  req.Method = call.Method;
  req.URL = call.Base + call.Path;
  if (!call.Query.empty()) req.URL += "?" + CanonicalQuery(call.Query);
  req.Body = call.Body;
  req.Header.emplace_back("Host", parts->Authority);
  if (!call.ContentType.empty()) req.Header.emplace_back("Content-Type", call.ContentType);
  for (const auto& h : call.Header) req.Header.push_back(h);
  for (auto& h : SignV4(sreq, creds, region, service, now)) req.Header.push_back(std::move(h));
  return req;
}

}  // namespace quorvane::acme::providers
