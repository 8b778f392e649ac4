// The reference pages of docs/reference, made from the program's own tables:
// the configuration keys with their environment variables and the settings
// editor's texts, the command line and the console keys, the management and
// agent API routes, the DNS provider catalogue, the catalogue of
// deployment target types and the problem classes of outbound requests.
//
//   quorvane_docs_reference write DIR   writes every page into DIR
//   quorvane_docs_reference check DIR   exits 1 when a page in DIR differs

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "acme/providers/providers.h"
#include "base/file.h"
#include "deploy/catalog.h"
#include "dns/dns.h"
#include "i18n/catalog.h"
#include "netdiag/netdiag.h"
#include "reference.h"

namespace {

namespace qv = quorvane;
namespace fs = std::filesystem;

constexpr std::string_view kGenerated =
    "<!-- Made by `make docs` from the program's own tables; edit the tables, not this page. -->\n\n";

// Text for one table cell: pipes escaped, line breaks as blanks.
std::string Cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out += "\\|";
    else if (c == '\n' || c == '\r') out += ' ';
    else out += c;
  }
  return out;
}

// Text in a code span, or an em dash for none.
std::string Code(std::string_view text) {
  if (text.empty()) return "—";
  std::string fence = text.find('`') == std::string_view::npos ? "`" : "`` ";
  std::string close = fence == "`" ? "`" : " ``";
  return fence + Cell(text) + close;
}

// A page's title, the note that it is made, and its introduction.
void Begin(std::ostringstream& out, std::string_view title, std::string_view intro) {
  out << "# " << title << "\n\n" << kGenerated << intro << "\n\n";
}

// A table's header row and its separator.
void TableHead(std::ostringstream& out, std::initializer_list<std::string_view> columns) {
  std::string rule;
  for (auto column : columns) {
    out << "| " << column << " ";
    rule += "|---";
  }
  out << "|\n" << rule << "|\n";
}

std::string English(std::string_view key) {
  auto text = qv::i18n::Lookup("en", key);
  return text ? std::string(*text) : std::string();
}

std::string ConfigurationPage() {
  std::ostringstream out;
  Begin(out, "Configuration keys",
        "Every key of `config.yaml` with its type, its built-in default and the environment variable that sets it. "
         "A variable wins over the file, and the same name with `_FILE` appended names a file that holds the value; a "
         "key set by a variable is read-only in the settings editor. Lists are written comma-separated. The setting "
         "column is the name the settings editor gives the key, followed by its hint.");
  TableHead(out, {"Key", "Type", "Default", "Environment variable", "Setting"});
  for (const auto& k : qv::config::Reference()) {
    std::string label = English("cfg.f." + k.Key);
    std::string help = English("cfg.h." + k.Key);
    std::string setting = label;
    if (!help.empty()) setting += (setting.empty() ? "" : ": ") + help;
    out << "| " << Code(k.Key) << " | " << k.Type << " | " << Code(k.Default) << " | " << Code(k.Env) << " | "
        << Cell(setting) << " |\n";
  }
  return out.str();
}

std::string CommandLinePage(const qv::servercmd::reference& ref) {
  std::ostringstream out;
  Begin(out, "Command line and console keys",
        "The commands and flags of both programs, as `quorvane-server reference` lists them, with their defaults.");
  std::string program;
  for (const auto& e : ref.cli) {
    if (e.program != program) {
      program = e.program;
      out << "\n## " << program << "\n\n";
      TableHead(out, {"Entry", "Default"});
    }
    out << "| " << Code(e.program + " " + e.name) << " | " << Code(e.def) << " |\n";
  }
  out << "\n## Console keys\n\n"
         "The console opens when the server starts in a terminal without `-no-tui`.\n\n";
  TableHead(out, {"Binding", "Keys", "Shown as"});
  for (const auto& k : ref.keys) {
    std::string keys;
    for (auto name : k.Keys) keys += (keys.empty() ? "" : ", ") + Code(name == " " ? "\" \"" : name);
    out << "| " << Code(k.ID) << " | " << keys << " | " << Cell(k.Label) << " |\n";
  }
  return out.str();
}

std::string APIPage(const qv::servercmd::reference& ref) {
  std::ostringstream out;
  Begin(out, "API routes",
        "Every route of the management API and the agent API with the credential it asks for: `token` is the "
         "management API token (`Authorization: Bearer`), `enroll` the agents' enrolment token, `agent` an "
         "enrolled agent's client certificate, `setup-link` a one-time link of a remote installation, `public` "
         "none.");
  TableHead(out, {"Route", "Access"});
  for (const auto& r : ref.api) out << "| " << Code(r.Pattern) << " | " << Code(r.Access) << " |\n";
  return out.str();
}

std::string DNSProvidersPage() {
  namespace providers = qv::acme::providers;
  auto set_of = [](std::vector<std::string> codes) { return std::set<std::string>(codes.begin(), codes.end()); };
  const auto retired = set_of(providers::RetiredCodes());
  const auto missing = set_of(providers::CodesWithoutIntegration());
  std::ostringstream out;
  Begin(out, "DNS providers",
        "The DNS provider catalogue for DNS-01, by display name: each provider's code, the variables of its "
         "integration (a credential entry in `/credentials` holds them) and whether a value is secret. Secret "
         "values are stored sealed and never shown again. A code marked *refused or alias* is either refused with "
         "the reason and what to choose instead, or drives another integration; a code marked *no integration yet* "
         "refuses to be used.");
  TableHead(out, {"Provider", "Code", "State"});
  const auto all = qv::dns::All();
  auto state = [&](const std::string& code) -> std::string {
    if (retired.contains(code)) return "refused or alias";
    if (missing.contains(code)) return "no integration yet";
    return "integration";
  };
  for (const auto& p : all) {
    out << "| [" << Cell(p.Name) << "](#" << p.Code << ") | " << Code(p.Code) << " | " << state(p.Code) << " |\n";
  }
  for (const auto& p : all) {
    out << "\n<a id=\"" << p.Code << "\"></a>\n## " << p.Name << " (`" << p.Code << "`)\n\n";
    out << "State: " << state(p.Code) << ". Web site: <" << p.URL << ">.\n\n";
    if (p.Fields.empty()) {
      out << "No variables.\n";
      continue;
    }
    TableHead(out, {"Variable", "Meaning", "Credential", "Secret"});
    for (const auto& f : p.Fields) {
      out << "| " << Code(f.EnvVar) << " | " << Cell(f.Label) << " | " << (f.Required ? "yes" : "no") << " | "
          << (f.Secret ? "yes" : "no") << " |\n";
    }
  }
  return out.str();
}

std::string DeploymentTargetsPage() {
  std::ostringstream out;
  Begin(out, "Deployment target types",
        "Every type of deployment task in the order of the deploy picker: what it does, where it runs and the "
         "options of its form. *Server* means the server can run the task itself; *agent* that an agent on the "
         "target host runs it. Secret options are left out of problem reports.");
  const auto catalog = qv::deploy::Catalog();
  TableHead(out, {"Type", "Name", "Runs on"});
  auto runs_on = [](const qv::deploy::DeployerInfo& d) {
    std::string where = d.ServerOnly ? "server" : (d.Server ? "server or agent" : "agent");
    if (!d.Platforms.empty()) {
      std::string platforms;
      for (const auto& p : d.Platforms) platforms += (platforms.empty() ? "" : ", ") + p;
      where += " (" + platforms + ")";
    }
    return where;
  };
  for (const auto& d : catalog) {
    out << "| [" << Code(d.Type) << "](#" << d.Type << ") | " << Cell(d.Label) << " | " << runs_on(d) << " |\n";
  }
  for (const auto& d : catalog) {
    out << "\n<a id=\"" << d.Type << "\"></a>\n## " << d.Label << " (`" << d.Type << "`)\n\n";
    out << d.Description << "\n\n";
    out << "Runs on: " << runs_on(d) << ".";
    if (d.Withdrawn) out << " Withdrawn: no new tasks of this type.";
    if (d.Stagger.count() > 0) out << " Agents deploy one certificate " << d.Stagger.count() << " s apart.";
    out << "\n";
    if (d.Fields.empty()) continue;
    out << "\n";
    TableHead(out, {"Option", "Name", "Required", "Secret", "Hint"});
    for (const auto& f : d.Fields) {
      out << "| " << Code(f.Key) << " | " << Cell(f.Label) << " | " << (f.Required ? "yes" : "no") << " | "
          << (f.Secret ? "yes" : "no") << " | " << Cell(f.Help) << " |\n";
    }
  }
  return out.str();
}

// The classes netdiag::ProblemOf gives an outbound request's failure, and
// "http" for an error answer; "other" has no hint.
constexpr std::string_view kProblemClasses[] = {"proxy", "dns", "tls", "timeout", "connect", "http", "other"};

std::string ProblemClassesPage() {
  std::ostringstream out;
  Begin(out, "Problem classes of outbound requests",
        "The class of a failed request to another host, and what to do about it. The proxy test (\"Test\" in the "
         "settings' proxy section, `t` on the console's settings tab) shows the class and the hint; the self-update "
         "check logs \"self-update check failed\" with `problem`, `hint` and the `proxy` it used. HOST stands for "
         "the host the request went to.");
  TableHead(out, {"Class", "Hint"});
  for (auto problem : kProblemClasses) {
    std::string hint = qv::netdiag::HintFor(problem, "HOST");
    out << "| " << Code(problem) << " | " << (hint.empty() ? "—" : Cell(hint)) << " |\n";
  }
  return out.str();
}

struct Page {
  std::string Name;
  std::string Text;
};

std::vector<Page> Pages() {
  const auto ref = qv::servercmd::buildReference();
  return {
      {"configuration.md", ConfigurationPage()},
      {"command-line.md", CommandLinePage(ref)},
      {"api-routes.md", APIPage(ref)},
      {"dns-providers.md", DNSProvidersPage()},
      {"deployment-targets.md", DeploymentTargetsPage()},
      {"problem-classes.md", ProblemClassesPage()},
  };
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "write" && mode != "check") {
    std::fprintf(stderr, "usage: %s write|check DIR\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[2];
  int status = 0;
  for (const auto& page : Pages()) {
    const fs::path path = dir / page.Name;
    if (mode == "write") {
      if (auto written = qv::base::WriteFileAtomic(path, page.Text, qv::base::FileMode::Public); !written) {
        std::fprintf(stderr, "write %s: %s\n", path.string().c_str(), written.error().Message().c_str());
        status = 1;
      }
    } else if (ReadAll(path) != page.Text) {
      std::fprintf(stderr, "%s differs from the program's tables: run `make docs` and commit the result\n",
                   path.string().c_str());
      status = 1;
    }
  }
  return status;
}
