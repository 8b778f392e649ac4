// The XML-RPC codec: values through encoding and decoding, hostile
// documents refused without expanding or reading anything, and both
// directions against Python's standard-library server and client on
// loopback.

#include "acme/providers/xmlrpc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "base/wait_testing.h"
#include "httpd/request.h"
#include "httpd/server.h"

namespace quorvane::acme::providers::xmlrpc {
namespace {

// One value of every kind, nested.
std::vector<Value> EveryKind() {
  return {Value::String("plain <&> text"),
          Value::Int(-2147483647 - 1),
          Value::Int(2147483647),
          Value::Bool(true),
          Value::Double(-1.5),
          Value::DateTime("20260301T10:00:00"),
          Value::Base64(std::string("\x00\xff binary", 9)),
          Value::Nil(),
          Value::Array({Value::Int(1), Value::Array({Value::String("deep")}), Value::Array({})}),
          Value::Struct({{"name", Value::String("_acme-challenge")}, {"ttl", Value::Int(300)},
                         {"nested", Value::Struct({{"ok", Value::Bool(false)}})}})};
}

TEST(XMLRPCTest, ValuesSurviveCallsAndResponses) {
  auto call = DecodeCall(EncodeCall("addZoneRecord", EveryKind()));
  ASSERT_TRUE(call) << call.error().Message();
  EXPECT_EQ(call->Method, "addZoneRecord");
  EXPECT_EQ(call->Params, EveryKind());

  auto res = DecodeResponse(EncodeResponse(Value::Array(EveryKind())));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_FALSE(res->Fault);
  EXPECT_EQ(res->Result, Value::Array(EveryKind()));

  auto fault = DecodeResponse(EncodeFault({.Code = 4, .Text = "Too many parameters"}));
  ASSERT_TRUE(fault && fault->Fault);
  EXPECT_EQ(fault->Fault->Code, 4);
  EXPECT_EQ(fault->Fault->Text, "Too many parameters");
}

TEST(XMLRPCTest, UntypedValuesReadAsStringsAndWhitespaceIsKept) {
  auto res = DecodeResponse(
      "<?xml version=\"1.0\"?>\n<methodResponse>\n <params>\n  <param>\n   <value><array><data>\n"
      "    <value>  untyped keeps its spaces </value>\n    <value><string>  </string></value>\n"
      "    <value><i4> 42 </i4></value>\n    <value><base64>AAEC\nAwQ=</base64></value>\n"
      "   </data></array></value>\n  </param>\n </params>\n</methodResponse>\n");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Result, Value::Array({Value::String("  untyped keeps its spaces "), Value::String("  "), Value::Int(42),
                                       Value::Base64(std::string("\x00\x01\x02\x03\x04", 5))}));
}

TEST(XMLRPCTest, HostileDocumentsFailClearlyAndExpandNothing) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "xmlrpc-hostile";
  std::filesystem::create_directories(dir);
  const auto secret = dir / "secret.txt";
  std::ofstream(secret) << "file-content-never-read";
  auto response = [](std::string_view value) {
    return "<?xml version=\"1.0\"?><methodResponse><params><param><value>" + std::string(value) +
           "</value></param></params></methodResponse>";
  };
  std::string deep;
  for (int i = 0; i < 10000; i++) deep += "<value><array><data>";
  for (int i = 0; i < 10000; i++) deep += "</data></array></value>";
  const struct {
    std::string_view name;
    std::string doc;
    std::string_view shows;
  } kCases[] = {
      {"nested entity expansion",
       "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]><methodResponse><params><param><value>&c;</value></param></params>"
       "</methodResponse>",
       "DOCTYPE"},
      {"external entity naming a local file",
       "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY x SYSTEM \"file://" + secret.string() +
           "\">]><methodResponse><params><param><value>&x;</value></param></params></methodResponse>",
       "DOCTYPE"},
      {"a bare DOCTYPE", "<!DOCTYPE methodResponse><methodResponse/>", "DOCTYPE"},
      {"10 000 nested arrays", response(deep.substr(7, deep.size() - 15)), "nested deeper than 64"},
      {"a fault without code",
       "<methodResponse><fault><value><struct><member><name>faultString</name><value>x</value></member></struct>"
       "</value></fault></methodResponse>",
       "a fault without faultCode"},
      {"base64 that is not base64", response("<base64>not*base64</base64>"), "is not base64"},
      {"an int beyond 32 bits", response("<int>2147483648</int>"), "beyond 32 bits"},
      {"an i4 beyond 32 bits", response("<i4>-99999999999999999999</i4>"), "beyond 32 bits"},
      {"an int of text", response("<int>12a</int>"), "no whole number"},
      {"a boolean of 2", response("<boolean>2</boolean>"), "neither 0 nor 1"},
      {"an unknown type", response("<i8>1</i8>"), "unknown type <i8>"},
      {"two values in a param", "<methodResponse><params><param><value/><value/></param></params></methodResponse>",
       "must hold one <value>"},
      {"not XML", "}{ garbage", "no XML"},
      {"another document", "<html><body>sign in</body></html>", "no <methodResponse>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeResponse(c.doc);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.shows), std::string::npos) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("aaaaaaaaaaaaaaaaaaaa"), std::string::npos);
    EXPECT_EQ(r.error().Message().find("file-content-never-read"), std::string::npos);
  }
  // An entity the document never declares stays as it was written.
  auto undeclared = DecodeResponse(response("<string>&undeclared;</string>"));
  ASSERT_TRUE(undeclared) << undeclared.error().Message();
  EXPECT_EQ(undeclared->Result.AsString(), "&undeclared;");
}

// Python's SimpleXMLRPCServer with echo and a method that faults; it
// writes its port into a file, answers count calls and ends.
constexpr std::string_view kPythonServer = R"(
import sys, xmlrpc.server
server = xmlrpc.server.SimpleXMLRPCServer(("127.0.0.1", 0), allow_none=True, logRequests=False)
server.register_function(lambda *args: list(args), "echo")
def fail():
    raise xmlrpc.server.Fault(42, "went wrong")
server.register_function(fail, "fail")
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
for _ in range(int(sys.argv[2])):
    server.handle_request()
)";

// Python's client calling echo with every kind and fail, checking what
// comes back; prints "ok".
constexpr std::string_view kPythonClient = R"(
import sys, xmlrpc.client
proxy = xmlrpc.client.ServerProxy(sys.argv[1], allow_none=True)
sent = ["plain <&> text", -2**31, 2**31 - 1, True, -1.5, xmlrpc.client.DateTime("20260301T10:00:00"),
        xmlrpc.client.Binary(b"\x00\xff binary"), None, [1, ["deep"], []],
        {"name": "_acme-challenge", "ttl": 300, "nested": {"ok": False}}]
got = proxy.echo(*sent)
assert got == sent, repr(got)
try:
    proxy.fail()
    raise SystemExit("no fault")
except xmlrpc.client.Fault as f:
    assert f.faultCode == 7 and f.faultString == "refused <here>", repr(f)
print("ok")
)";

std::filesystem::path Script(std::string_view name, std::string_view text) {
  auto path = std::filesystem::path(::testing::TempDir()) / name;
  std::ofstream(path) << text;
  return path;
}

TEST(XMLRPCPeersTest, OurCallsToPythonsServer) {
  auto ctx = base::Context::Background();
  const auto port_file = std::filesystem::path(::testing::TempDir()) / "xmlrpc-port";
  std::filesystem::remove(port_file);
  auto script = Script("xmlrpc_server.py", kPythonServer);
  Result<base::CommandResult> ran = Error("not run");
  std::thread server([&] {
    ran = base::RunCommand(ctx, {.Args = {"python3", script.string(), port_file.string(), "2"},
                                 .Timeout = std::chrono::seconds(120)});
  });
  if (!base::testing::Eventually([&] { return std::filesystem::exists(port_file); }, "python listens")) {
    server.join();
    FAIL() << (ran ? ran->Output : ran.error().Message());
  }
  std::string port;
  std::ifstream(port_file) >> port;
  API api("xmlrpc-peer", std::chrono::seconds(30));
  const std::string url = "http://127.0.0.1:" + port + "/RPC2";

  auto echo = Invoke(ctx, api, "echo", url, "echo", EveryKind());
  auto fail = Invoke(ctx, api, "fail", url, "fail", {});
  server.join();
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(*echo, Value::Array(EveryKind()));
  ASSERT_FALSE(fail);
  EXPECT_NE(fail.error().Message().find("xmlrpc-peer: fail: fault 42: "), std::string::npos) << fail.error().Message();
  EXPECT_NE(fail.error().Message().find("went wrong"), std::string::npos) << fail.error().Message();
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->ExitCode, 0) << ran->Output;
}

TEST(XMLRPCPeersTest, PythonsCallsToOurCodec) {
  auto listened = httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = [](httpd::Request& req, httpd::Response& res) {
    auto body = req.ReadAllBody();
    auto call = DecodeCall(body ? *body : "");
    std::string answer = !call                    ? EncodeFault({.Code = 1, .Text = call.error().Message()})
                         : call->Method == "echo" ? EncodeResponse(Value::Array(call->Params))
                                                  : EncodeFault({.Code = 7, .Text = "refused <here>"});
    res.Header().Set("Content-Type", "text/xml");
    res.WriteHeader(200);
    res.Write(answer);
  }});
  ASSERT_TRUE(listened) << listened.error().Message();
  auto script = Script("xmlrpc_client.py", kPythonClient);
  auto ran = base::RunCommand(base::Context::Background(),
                              {.Args = {"python3", script.string(), "http://" + (*listened)->Addr() + "/RPC2"},
                               .Timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->ExitCode, 0) << ran->Output;
  EXPECT_EQ(ran->Output, "ok\n");
}

}  // namespace
}  // namespace quorvane::acme::providers::xmlrpc
