// Problem reports: any error, comment, names and secrets build a report
// within its cuts whose JSON parses; HostOf never returns a text with a
// blank or a backslash.

#include <nlohmann/json.hpp>

#include "fuzz.h"
#include "problemreport/problemreport.h"

namespace {

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 1 << 16) return 0;
  auto text = fuzz::AsText(data, size);
  auto host = problemreport::HostOf(text);
  if (host.find_first_of(" \t\\") != std::string::npos) fuzz::Fail("HostOf gives a blank or backslash", host);

  // error \x01 comment \x01 names (\x02-separated) \x01 secrets (\x02-separated)
  auto parts = fuzz::SplitOn(text, "\x01", 4);
  problemreport::ReportInput in;
  in.Error = std::string(parts[0]);
  if (parts.size() > 1) in.Comment = std::string(parts[1]);
  if (parts.size() > 2) {
    for (auto name : fuzz::SplitOn(parts[2], "\x02", 64)) in.Names.emplace_back(name);
  }
  if (parts.size() > 3) {
    for (auto secret : fuzz::SplitOn(parts[3], "\x02", 16)) in.Secrets.emplace_back(secret);
  }
  for (bool replace : {false, true}) {
    auto r = problemreport::Build(in, replace);
    if (CodePoints(r.Error) > 2000) fuzz::Fail("the error is longer than its cut", r.Error);
    if (CodePoints(r.Comment) > 1000) fuzz::Fail("the comment is longer than its cut", r.Comment);
    auto json = r.JSON();
    if (nlohmann::json::parse(json, nullptr, false).is_discarded()) fuzz::Fail("the report's JSON does not parse", json);
  }
  return 0;
}
