#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <utility>

#include "base/file.h"
#include "base/strings.h"
#include "base/wait_testing.h"
#include "base/wake.h"
#include "httpd/values.h"
#include "i18n/catalog.h"
#include "web/certs/task_forms_internal.h"
#include "web/deployments/server_tasks_testing.h"

namespace quorvane::web {
namespace {

namespace fs = std::filesystem;
using testing::TaskServer;
using Fields = std::vector<std::pair<std::string, std::string>>;

const base::Context kCtx = base::Context::Background();

std::string English(std::string_view key, std::string_view arg = "") {
  return arg.empty() ? i18n::T("en", key) : i18n::T("en", key, std::string(arg));
}

class TaskFormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    expiry_ = t_.clock().Now() + std::chrono::days(60);
    cert_ = t_.AddCert("forms.example.test", expiry_);
    other_ = t_.AddCert("other.example.test", expiry_);
    agent_a_ = t_.AddAgent("a");
    agent_b_ = t_.AddAgent("b");
    operator_ = t_.Session("operator");
    // Scripted in place of the Windows-only targets this machine lacks.
    t_.Script("iis", [](const base::Context&, const deploy::Bundle&, const deploy::Options&)
                         -> quorvane::Result<deploy::Result> { return deploy::Result{}; });
  }

  // A form post as a browser sends it: the session cookie, the CSRF field
  // (when csrf is set), the fields URL-encoded in order.
  httpd::TestResult Post(const std::string& target, Fields fields, const TaskServer::session* as = nullptr,
                         bool csrf = true, httpd::Headers extra = {}) {
    if (as == nullptr) as = &operator_;
    std::string body;
    if (csrf) fields.insert(fields.begin(), {"csrf_token", as->CSRF});
    for (const auto& [k, v] : fields) {
      if (!body.empty()) body += '&';
      body += httpd::QueryEscape(k) + "=" + httpd::QueryEscape(v);
    }
    httpd::TestRequest req{.Method = "POST", .Target = target, .Header = std::move(extra), .Body = body};
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.Header.Set("Host", "quorvane.example.test");
    req.Header.Set("Accept-Language", "en");
    if (!as->Token.empty()) req.Header.Set("Cookie", "quorvane_session=" + as->Token);
    return t_.Serve(std::move(req));
  }

  std::string Base() const { return "/certificates/" + cert_.ID; }
  std::vector<store::DeploymentTask> Tasks(const std::string& cert_id) {
    return t_.tasks().ListByCertificate(kCtx, cert_id).value();
  }
  std::vector<store::AuditEntry> Audit(std::string_view action) {
    auto all = t_.audit().List(kCtx, 1000).value();
    std::erase_if(all, [&](const store::AuditEntry& a) { return a.Action != action; });
    return all;
  }

  TaskServer t_;
  base::Time expiry_;
  store::Certificate cert_, other_;
  store::Agent agent_a_, agent_b_;
  TaskServer::session operator_;
};

TEST_F(TaskFormsTest, EveryRouteNeedsAnOperatorAndTheFormToken) {
  auto task = t_.AddTask(cert_.ID, "file", R"({"path":"/srv/x"})");
  const std::string task_path = Base() + "/tasks/" + task.ID;
  const TaskServer::session viewer = t_.Session("viewer");
  const TaskServer::session admin = t_.Session("admin");
  const TaskServer::session nobody{};
  const struct {
    std::string_view name;
    const TaskServer::session* as;
    bool csrf;
    int want;
  } kWho[] = {
      {.name = "signed out", .as = &nobody, .csrf = false, .want = 303},
      {.name = "viewer", .as = &viewer, .csrf = true, .want = 403},
      {.name = "operator without the form token", .as = &operator_, .csrf = false, .want = 403},
      {.name = "admin", .as = &admin, .csrf = true, .want = 303},
      {.name = "operator", .as = &operator_, .csrf = true, .want = 303},
  };
  const struct {
    std::string_view name;
    std::string path;
    Fields fields;
  } kRoutes[] = {
      {.name = "redeploy", .path = task_path + "/redeploy", .fields = {}},
      {.name = "update", .path = task_path, .fields = {{"agent_id", "server"}, {"config", R"({"path":"/srv/y"})"}}},
      {.name = "add", .path = Base() + "/tasks", .fields = {{"type", "file"}, {"agent_id", "server"}, {"config", R"({"path":"/srv/z"})"}}},
      {.name = "delete", .path = task_path + "/delete", .fields = {}},
  };
  for (const auto& route : kRoutes) {
    for (const auto& who : kWho) {
      SCOPED_TRACE(std::string(route.name) + ", " + std::string(who.name));
      auto res = Post(route.path, route.fields, who.as, who.csrf);
      EXPECT_EQ(res.Status, who.want) << res.Body;
    }
  }
  EXPECT_EQ(Post(Base() + "/tasks", {}, &nobody, false).Header.Get("Location"), "/login");
}

TEST_F(TaskFormsTest, AddMakesOneTaskPerExecutorInOrder) {
  const std::string config = R"({"path": "/srv/forms"})";
  auto res = Post(Base() + "/tasks", {{"type", "file"},
                                     {"config", config},
                                     {"agent_id", "server"},
                                     {"agent_id", " " + agent_a_.ID + " "},
                                     {"agent_id", agent_a_.ID},
                                     {"agent_id", ""}});
  ASSERT_EQ(res.Status, 303) << res.Body;
  EXPECT_EQ(res.Header.Get("Location"), Base() + "?notice=task_added");
  auto tasks = Tasks(cert_.ID);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_TRUE(tasks[0].OnServer);
  EXPECT_EQ(tasks[0].AgentID, "");
  EXPECT_FALSE(tasks[1].OnServer);
  EXPECT_EQ(tasks[1].AgentID, agent_a_.ID);
  for (const auto& task : tasks) {
    EXPECT_EQ(task.Type, "file");
    EXPECT_EQ(task.Config, config);
    EXPECT_EQ(task.SortOrder, 0);
  }
  auto audit = Audit("task_create");
  ASSERT_EQ(audit.size(), 2u);
  for (const auto& a : audit) {
    EXPECT_EQ(a.Target, cert_.ID);
    EXPECT_EQ(a.Detail, "file");
    EXPECT_EQ(a.Actor, "operator-user");
  }
  // Added tasks wait for the loop's next pass.
  EXPECT_FALSE(fs::exists("/srv/forms"));
}

TEST_F(TaskFormsTest, AddRefusesInItsOrder) {
  Fields thousand_unknown{{"type", "webhook"}, {"config", R"({"url":"https://hook.example.test/"})"}};
  for (int i = 0; i < 1000; i++) thousand_unknown.push_back({"agent_id", "no-such-agent-" + std::to_string(i)});
  const struct {
    std::string_view name;
    std::string target;  // after the certificate's /tasks
    Fields fields;
    int status;
    std::string body;
  } kCases[] = {
      {.name = "no executor before the type is looked at",
       .fields = {{"type", "fortigate"}, {"config", "["}},
       .status = 400,
       .body = English("err.choose_executor_multi")},
      {.name = "executors only in the query string",
       .target = "?agent_id=server&type=file",
       .fields = {{"config", "{}"}},
       .status = 400,
       .body = English("err.choose_executor_multi")},
      {.name = "withdrawn before the configuration is looked at",
       .fields = {{"type", "fortigate"}, {"agent_id", "x"}, {"config", "["}},
       .status = 400,
       .body = English("err.deploy.withdrawn", "fortigate")},
      {.name = "a type for agents only on the server",
       .fields = {{"type", "iis"}, {"agent_id", "server"}, {"config", "{}"}},
       .status = 400,
       .body = English("err.task.agent_only", "iis")},
      {.name = "a configuration that is no object",
       .fields = {{"type", "file"}, {"agent_id", "server"}, {"config", R"(["/srv"])"}},
       .status = 400,
       .body = English("err.invalid_config_json")},
      {.name = "a configuration that is no JSON",
       .fields = {{"type", "file"}, {"agent_id", "server"}, {"config", "{path:/srv}"}},
       .status = 400,
       .body = English("err.invalid_config_json")},
      {.name = "the target's own check",
       .fields = {{"type", "file"}, {"agent_id", "server"}, {"config", "{}"}},
       .status = 400,
       .body = i18n::T("en", "err.deploy.required", std::string("file"), std::string("path"))},
      {.name = "a type no target serves",
       .fields = {{"type", "no-such-type"}, {"agent_id", "x"}},
       .status = 400,
       .body = English("err.deploy.unknown_type", "no-such-type")},
      {.name = "a thousand unknown agents", .fields = thousand_unknown, .status = 500, .body = English("err.internal")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto res = Post(Base() + "/tasks" + c.target, c.fields);
    EXPECT_EQ(res.Status, c.status) << res.Body;
    EXPECT_EQ(base::TrimSpace(res.Body), c.body);
    EXPECT_TRUE(Tasks(cert_.ID).empty());
  }
  EXPECT_TRUE(Audit("task_create").empty());

  // A megabyte of configuration is more than a form may send.
  auto res = Post(Base() + "/tasks", {{"type", "file"}, {"agent_id", "server"}, {"config", std::string(1 << 20, ' ')}});
  EXPECT_EQ(res.Status, 413) << res.Body;
  EXPECT_TRUE(Tasks(cert_.ID).empty());
}

TEST_F(TaskFormsTest, EditMovesOnlyWhatMayMoveAndMakesTheTaskDueAgain) {
  auto task = t_.AddTask(cert_.ID, "iis", R"({"site_name":"Default Web Site"})", agent_a_.ID);
  ASSERT_TRUE(t_.tasks().RecordDeployResult(kCtx, task.ID, expiry_, "", ""));
  const std::string path = Base() + "/tasks/" + task.ID;

  auto moved = Post(path, {{"agent_id", agent_b_.ID}, {"config", R"({"site_name":"x"})"}});
  EXPECT_EQ(moved.Status, 400);
  EXPECT_EQ(base::TrimSpace(moved.Body), English("err.task.local", "iis"));
  auto to_server = Post(path, {{"agent_id", ""}, {"config", "{}"}});
  EXPECT_EQ(base::TrimSpace(to_server.Body), English("err.choose_executor"));

  auto kept = Post(path, {{"agent_id", agent_a_.ID}, {"agent_id", agent_b_.ID}, {"config", R"({"site_name":"Shop"})"}});
  ASSERT_EQ(kept.Status, 303) << kept.Body;
  auto stored = t_.Task(task.ID);
  EXPECT_EQ(stored.AgentID, agent_a_.ID);
  EXPECT_EQ(nlohmann::json::parse(stored.Config), nlohmann::json::parse(R"({"site_name":"Shop"})"));
  EXPECT_TRUE(base::IsZero(stored.LastDeployedNotAfter));
  ASSERT_EQ(Audit("task_update").size(), 1u);
  EXPECT_EQ(Audit("task_update")[0].Detail, "iis");

  // A file task may go from an agent to the server.
  auto file = t_.AddTask(cert_.ID, "file", R"({"path":"/srv/a"})", agent_a_.ID);
  ASSERT_EQ(Post(Base() + "/tasks/" + file.ID, {{"agent_id", "server"}, {"config", R"({"path":"/srv/b"})"}}).Status,
            303);
  EXPECT_TRUE(t_.Task(file.ID).OnServer);
  EXPECT_EQ(t_.Task(file.ID).AgentID, "");
  // An iis task without an agent cannot go to the server.
  auto loose = t_.AddTask(cert_.ID, "iis", "{}", agent_a_.ID);
  t_.db().MustExec("UPDATE deployment_tasks SET agent_id = NULL WHERE id = '" + loose.ID + "'");
  auto refused = Post(Base() + "/tasks/" + loose.ID, {{"agent_id", "server"}, {"config", "{}"}});
  EXPECT_EQ(base::TrimSpace(refused.Body), English("err.task.agent_only", "iis"));
}

TEST_F(TaskFormsTest, EditKeepsAStoredSecretLeftOutAndReplacesOneSentEmpty) {
  auto task = t_.AddTask(cert_.ID, "pfx", R"({"path":"/srv/pfx","password":"s3cret"})");
  const std::string path = Base() + "/tasks/" + task.ID;

  ASSERT_EQ(Post(path, {{"agent_id", "server"}, {"config", R"({"path":"/srv/pfx2"})"}}).Status, 303);
  EXPECT_EQ(nlohmann::json::parse(t_.Task(task.ID).Config),
            nlohmann::json::parse(R"({"path":"/srv/pfx2","password":"s3cret"})"));

  ASSERT_EQ(Post(path, {{"agent_id", "server"}, {"config", R"({"path":"/srv/pfx2","password":""})"}}).Status, 303);
  EXPECT_EQ(nlohmann::json::parse(t_.Task(task.ID).Config),
            nlohmann::json::parse(R"({"path":"/srv/pfx2","password":""})"));
}

TEST(EditTaskPresetTest, HoldsEverySettingButTheSecrets) {
  store::DeploymentTask task{.Type = "ssh",
                             .Config = R"({"host":"web1","port":2222,"user":"deploy","password":"pw","private_key":"k",
                                          "cert_path":"/etc/c","key_path":"/etc/k","extra":"not a field","host_key":null})",
                             .AgentID = "agent-1"};
  views::DeployPreset preset = editTaskPreset(task);
  EXPECT_EQ(preset.Type, "ssh");
  EXPECT_EQ(preset.AgentID, "agent-1");
  EXPECT_FALSE(preset.Server);
  EXPECT_EQ(preset.Config, (std::map<std::string, std::string>{{"host", "web1"},
                                                               {"port", "2222"},
                                                               {"user", "deploy"},
                                                               {"cert_path", "/etc/c"},
                                                               {"key_path", "/etc/k"}}));
  EXPECT_EQ(preset.JSON().find("pw"), std::string::npos);

  store::DeploymentTask server{.Type = "file", .Config = R"({"path":"/srv","files":true})", .OnServer = true};
  views::DeployPreset on_server = editTaskPreset(server);
  EXPECT_TRUE(on_server.Server);
  EXPECT_EQ(on_server.Config, (std::map<std::string, std::string>{{"path", "/srv"}, {"files", "true"}}));
}

TEST_F(TaskFormsTest, EditPageShowsThePickerWithTheTaskButNoSecret) {
  auto task = t_.AddTask(cert_.ID, "ssh",
                         R"({"host":"web1","port":"2222","user":"deploy","password":"pw-s3cret","cert_path":"/etc/c",
                             "key_path":"/etc/k"})",
                         agent_a_.ID);
  auto foreign = t_.AddTask(other_.ID, "file", R"({"path":"/srv/other"})");
  auto get = [&](const std::string& target) {
    httpd::TestRequest req{.Method = "GET", .Target = target};
    req.Header.Set("Accept-Language", "en");
    req.Header.Set("Cookie", "quorvane_session=" + operator_.Token);
    return t_.Serve(std::move(req));
  };
  auto page = get(Base() + "/tasks/" + task.ID + "/edit?type=file&c.path=/evil");
  ASSERT_EQ(page.Status, 200) << page.Body;
  EXPECT_EQ(page.Body.find("pw-s3cret"), std::string::npos);
  const std::string island = views::DeployPreset(editTaskPreset(t_.Task(task.ID))).JSON();
  EXPECT_NE(page.Body.find(island), std::string::npos) << island;
  EXPECT_EQ(page.Body.find("/evil"), std::string::npos);

  EXPECT_EQ(get(Base() + "/tasks/" + foreign.ID + "/edit").Status, 404);
  EXPECT_EQ(get(Base() + "/tasks/nope/edit").Status, 404);
}

TEST_F(TaskFormsTest, TasksOfAnotherCertificateAreNotFoundThroughThisOne) {
  auto foreign = t_.AddTask(other_.ID, "file", R"({"path":"/srv/other"})");
  const std::string path = Base() + "/tasks/" + foreign.ID;
  const struct {
    std::string_view name;
    std::string path;
    Fields fields;
  } kCases[] = {
      {.name = "update", .path = path, .fields = {{"agent_id", "server"}, {"config", R"({"path":"/srv/x"})"}}},
      {.name = "redeploy", .path = path + "/redeploy", .fields = {}},
      {.name = "delete", .path = path + "/delete", .fields = {}},
      {.name = "update of no task", .path = Base() + "/tasks/nope", .fields = {{"agent_id", "server"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto res = Post(c.path, c.fields);
    EXPECT_EQ(res.Status, 404);
    EXPECT_NE(res.Body.find("data-not-found"), std::string::npos) << res.Body;
  }
  EXPECT_EQ(t_.Task(foreign.ID).Config, R"({"path":"/srv/other"})");
  for (std::string_view action : {"task_update", "task_redeploy", "task_delete"}) EXPECT_TRUE(Audit(action).empty());
}

TEST_F(TaskFormsTest, DeleteRemovesOwnTasksAndTakesAGoneOneQuietly) {
  auto task = t_.AddTask(cert_.ID, "file", R"({"path":"/srv/x"})");
  const std::string path = Base() + "/tasks/" + task.ID + "/delete";
  auto res = Post(path, {});
  ASSERT_EQ(res.Status, 303);
  EXPECT_EQ(res.Header.Get("Location"), Base());
  EXPECT_TRUE(Tasks(cert_.ID).empty());
  auto audit = Audit("task_delete");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Target, cert_.ID);
  EXPECT_EQ(audit[0].Detail, task.ID);

  // Deleted already (a second click): no error and nothing recorded.
  EXPECT_EQ(Post(path, {}).Status, 303);
  EXPECT_EQ(Audit("task_delete").size(), 1u);

  // A store that refuses: 500 and no audit.
  auto kept = t_.AddTask(cert_.ID, "file", R"({"path":"/srv/y"})");
  t_.db().MustExec("CREATE TRIGGER refuse_delete BEFORE DELETE ON deployment_tasks BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto refused = Post(Base() + "/tasks/" + kept.ID + "/delete", {});
  EXPECT_EQ(refused.Status, 500);
  EXPECT_EQ(base::TrimSpace(refused.Body), English("err.internal"));
  EXPECT_EQ(Audit("task_delete").size(), 1u);
  EXPECT_EQ(Tasks(cert_.ID).size(), 1u);
}

// Each form writes its rows and its audit entries together: the audit
// entry, written last, failing leaves the tasks as they were. Adding for
// two executors stores neither task.
TEST_F(TaskFormsTest, AFailingAuditEntryLeavesTheTasksAsTheyWere) {
  auto task = t_.AddTask(cert_.ID, "file", R"({"path":"/srv/x"})", agent_a_.ID);
  ASSERT_TRUE(t_.tasks().RecordDeployResult(kCtx, task.ID, expiry_, "", ""));
  const std::string task_path = Base() + "/tasks/" + task.ID;
  const struct {
    std::string_view action;
    std::string path;
    Fields fields;
  } kCases[] = {
      {"task_create", Base() + "/tasks",
       {{"type", "file"}, {"config", R"({"path":"/srv/z"})"}, {"agent_id", agent_a_.ID}, {"agent_id", agent_b_.ID}}},
      {"task_update", task_path, {{"agent_id", agent_b_.ID}, {"config", R"({"path":"/srv/y"})"}}},
      {"task_redeploy", task_path + "/redeploy", {}},
      {"task_delete", task_path + "/delete", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.action);
    t_.db().MustExec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log WHEN NEW.action = '" +
                     std::string(c.action) + "' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto res = Post(c.path, c.fields);
    t_.db().MustExec("DROP TRIGGER refuse_audit");
    EXPECT_EQ(res.Status, 500) << res.Body;
    EXPECT_EQ(base::TrimSpace(res.Body), English("err.internal"));
    auto tasks = Tasks(cert_.ID);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].AgentID, agent_a_.ID);
    EXPECT_EQ(tasks[0].Config, R"({"path":"/srv/x"})");
    EXPECT_EQ(tasks[0].LastDeployedNotAfter, expiry_) << "still delivered";
    EXPECT_TRUE(Audit(c.action).empty());
  }
}

TEST_F(TaskFormsTest, RedeployReturnsOnlyToLocalPaths) {
  auto task = t_.AddTask(cert_.ID, "nginx", "{}", agent_a_.ID);
  const std::string path = Base() + "/tasks/" + task.ID + "/redeploy";
  const struct {
    std::string_view name;
    std::string back, referer, want;
  } kCases[] = {
      {.name = "a local back", .back = "/certificates?tab=tasks", .want = "/certificates?tab=tasks"},
      {.name = "two slashes", .back = "//evil.example/x", .want = Base()},
      {.name = "slash and backslash", .back = "/\\evil.example", .want = Base()},
      {.name = "encoded backslash", .back = "/%5Cevil.example", .want = Base()},
      {.name = "absolute URL", .back = "http://evil.example/", .want = Base()},
      {.name = "header injection", .back = "/%0d%0aSet-Cookie:x=1", .want = Base()},
      {.name = "raw line break", .back = "/\r\nSet-Cookie:x=1", .want = Base()},
      {.name = "tab", .back = "/\tx", .want = Base()},
      {.name = "refused back, Referer ignored", .back = "//x", .referer = "http://q.example.test/agents", .want = Base()},
      {.name = "the Referer's path", .referer = "https://quorvane.example.test/agents/7?x=1", .want = "/agents/7"},
      {.name = "a Referer with a foreign path", .referer = "https://quorvane.example.test//evil", .want = Base()},
      {.name = "neither", .want = Base()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    httpd::Headers headers;
    if (!c.referer.empty()) headers.Set("Referer", c.referer);
    Fields fields;
    if (!c.back.empty()) fields.push_back({"back", c.back});
    auto res = Post(path, fields, nullptr, true, headers);
    ASSERT_EQ(res.Status, 303) << res.Body;
    EXPECT_EQ(res.Header.Get("Location"), c.want);
    EXPECT_TRUE(res.Header.Get("Set-Cookie").empty());
  }
  EXPECT_EQ(Audit("task_redeploy").size(), std::size(kCases));
  EXPECT_EQ(Audit("task_redeploy")[0].Detail, "nginx");
}

// A new or redeployed server task runs at once, not at the next tick.
TEST_F(TaskFormsTest, AddingOrRedeployingAServerTaskRunsAPassThatWritesIt) {
  const struct {
    std::string_view name;
    bool existing;  // redeploy a delivered task; else add one through the form
  } kCases[] = {{.name = "redeploy", .existing = true}, {.name = "add", .existing = false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::TempDir out = base::TempDir::Make("task-forms").value();
    const fs::path site = out.Path() / "site";
    const std::string config = nlohmann::json{{"path", site.string()}}.dump();
    std::string task_id;
    if (c.existing) {
      task_id = t_.AddTask(cert_.ID, "file", config).ID;
      ASSERT_TRUE(t_.tasks().RecordDeployResult(kCtx, task_id, expiry_, "", ""));
    }
    auto [ctx, cancel] = base::WithCancel(kCtx);
    {
      base::TaskGroup group;
      t_.server().StartServerTasks(ctx, group, std::chrono::seconds(30));
      // The first pass finds nothing due; then the loop waits on its ticker.
      ASSERT_TRUE(base::testing::Eventually([&] { return t_.clock().Sleepers() == 1; }, "the loop waits"));
      ASSERT_FALSE(fs::exists(site));
      if (c.existing) {
        ASSERT_EQ(Post(Base() + "/tasks/" + task_id + "/redeploy", {}).Status, 303);
      } else {
        ASSERT_EQ(Post(Base() + "/tasks", {{"type", "file"}, {"config", config}, {"agent_id", "server"}}).Status, 303);
        for (const auto& task : Tasks(cert_.ID)) {
          if (task.Config.find(site.string()) != std::string::npos) task_id = task.ID;
        }
      }
      EXPECT_TRUE(base::testing::Eventually([&] { return fs::exists(site / "privkey.pem"); },
                                            "the pass the change asked for writes the files"));
      cancel();
    }
    EXPECT_EQ(t_.Task(task_id).LastDeployedNotAfter, expiry_);
  }
}

TEST(TaskFormsUnavailableTest, EveryFormAnswers503WithoutTheTaskStore) {
  TaskServer t({.Tasks = false});
  auto session = t.Session("operator");
  for (std::string path : {"/certificates/c/tasks", "/certificates/c/tasks/t", "/certificates/c/tasks/t/delete",
                           "/certificates/c/tasks/t/redeploy"}) {
    SCOPED_TRACE(path);
    httpd::TestRequest req{.Method = "POST", .Target = path, .Body = "csrf_token=" + session.CSRF};
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.Header.Set("Cookie", "quorvane_session=" + session.Token);
    req.Header.Set("Accept-Language", "en");
    auto res = t.Serve(std::move(req));
    EXPECT_EQ(res.Status, 503);
    EXPECT_EQ(base::TrimSpace(res.Body), English("err.tasks_unavailable"));
  }
}

}  // namespace
}  // namespace quorvane::web
