// The administrators' cards below the agent list: how agents enrol, with
// the agent configuration and the setup packages, and the remote
// installation form with its jobs. Class texts stay literal: the stylesheet
// build scans this source for them.

#include <string>

#include "web/views/agents.h"
#include "web/views/agents_internal.h"
#include "web/views/certificates_internal.h"
#include "web/views/text.h"

namespace quorvane::web::views {
namespace {

#include "page_scripts.inc"

constexpr html::Script kAgentsPageScript = kAgentsScript;

// The agent configuration with its copy button and the command that starts
// the agent with it. Its lines wrap, so the fingerprint shows whole on a
// phone. Without a clipboard interface (a plain-HTTP address) the button
// selects the text and says so.
void writeEnrollConfig(const base::Context& ctx, html::Writer& w, const EnrollInfo& info) {
  w.Element("div", {{"class", "space-y-2"}, {"data-enroll-config", true}}, [&] {
    w.Element("pre",
              {{"class", "whitespace-pre-wrap break-all rounded-lg bg-white/10 p-3 font-mono text-xs text-slate-100"},
               {"data-enroll-yaml", true}},
              info.YAML());
    w.Element("div", {{"class", "flex flex-wrap items-center gap-2"}}, [&] {
      w.Element("button",
                {{"type", "button"},
                 {"class", "btn btn-ghost !px-3 !py-1.5 text-sm"},
                 {"data-enroll-copy", true},
                 {"data-copied", T(ctx, "agents.copied")},
                 {"data-selected", T(ctx, "agents.copy_selected")}},
                T(ctx, "agents.copy_config"));
      w.Element("span", {{"class", "text-slate-400"}, {"role", "status"}, {"data-enroll-copy-note", true}}, "");
    });
    w.Element("p", {{"class", "text-slate-300"}}, T(ctx, "agents.start_hint"));
    w.Element("pre", {{"class", "whitespace-pre-wrap break-all rounded-lg bg-white/10 p-3 font-mono text-xs text-slate-100"},
                      {"data-enroll-start", true}},
              "quorvane-agent -config agent.yaml");
  });
}

void writeEnrollManual(const base::Context& ctx, html::Writer& w, const EnrollInfo& info) {
  w.Element("div", {{"class", "space-y-3"}}, [&] {
    w.Element("h3", {{"class", "font-semibold text-white"}}, T(ctx, "agents.manual_title"));
    if (info.ViaWeb) {
      w.Element("p", {{"class", "text-slate-300"}}, T(ctx, "agents.port_hint_web"));
    } else if (info.AgentPort) {
      w.Element("p", {{"class", "text-slate-300"}}, T(ctx, "agents.port_hint"));
    }
    if (!info.Token.empty()) {
      w.Element("p", {{"class", "text-slate-300"}}, T(ctx, "agents.yaml_hint"));
      writeEnrollConfig(ctx, w, info);
    } else {
      w.Element("p", {{"class", "text-warn"}}, [&] {
        w.Text(T(ctx, "agents.no_token"));
        w.Text(" ");
        // The settings page opens its agents section at the token's field.
        w.Element("a",
                  {{"href", "/settings?s=agents#cfg-agent.enroll_token"},
                   {"hx-boost", "false"},
                   {"data-token-setting", true},
                   {"class", "underline hover:text-accent"}},
                  [&] { w.Element("code", {}, "agent.enroll_token"); });
        w.Text(".");
      });
    }
    if (!info.Fingerprint.empty()) {
      w.Element("div", [&] {
        w.Element("span", {{"class", "text-slate-400"}}, T(ctx, "agents.ca_fingerprint"));
        w.Element("code", {{"class", "mt-1 block break-all font-mono text-xs text-slate-300"}}, info.Fingerprint);
      });
    }
  });
}

void writeEnrollSetup(const base::Context& ctx, html::Writer& w, const EnrollInfo& info) {
  w.Element("div", {{"class", "space-y-3"}}, [&] {
    w.Element("h3", {{"class", "font-semibold text-white"}}, T(ctx, "agents.setup_title"));
    w.Element("p", {{"class", "text-slate-300"}}, T(ctx, "agents.setup_hint"));
    w.Element("div", {{"class", "flex flex-wrap gap-2"}}, [&] {
      for (const SetupDownload& d : info.Downloads) {
        if (d.OK) {
          w.Element("a",
                    {{"href", "/agents/setup/" + d.Platform},
                     {"hx-boost", "false"},
                     {"download", ""},
                     {"class", "btn btn-ghost !px-3 !py-1.5 text-sm"}},
                    d.Label);
        } else {
          w.Element("span", {{"class", "btn btn-ghost !px-3 !py-1.5 text-sm cursor-not-allowed opacity-50"}}, d.Label);
        }
        w.Text(" ");
      }
    });
    if (!info.MissingDir.empty()) {
      w.Element("p", {{"class", "text-warn"}}, T(ctx, "agents.setup_missing", info.MissingDir));
    }
    w.Element("p", {{"class", "text-slate-400"}}, T(ctx, "agents.setup_silent"));
  });
}

// One labelled field of the installation form; span holds the grid classes
// of the field's cell.
template <class F>
void writeInstallField(const base::Context& ctx, html::Writer& w, std::string_view span, std::string_view id,
                       std::string_view label, F&& field) {
  w.Element("div", {html::Attr::If(!span.empty(), {"class", span})}, [&] {
    w.Element("label", {{"class", "label"}, {"for", id}}, T(ctx, label));
    field();
  });
}

void writeInstallForm(const base::Context& ctx, html::Writer& w, const User& user) {
  w.Element("form",
            {{"method", "post"},
             {"action", "/agents/install"},
             {"hx-boost", "false"},
             {"data-install", ""},
             {"class", "grid grid-cols-1 gap-x-6 gap-y-3 sm:grid-cols-2 lg:grid-cols-4"}},
            [&] {
              writeCSRF(w, user);
              writeInstallField(ctx, w, "", "install_platform", "agents.install_platform", [&] {
                w.Element("select",
                          {{"id", "install_platform"}, {"name", "platform"}, {"class", "input"}, {"data-install-platform", ""}},
                          [&] {
                            w.Element("option", {{"value", "linux"}}, "Linux (SSH)");
                            w.Element("option", {{"value", "windows"}}, "Windows (WinRM)");
                          });
              });
              writeInstallField(ctx, w, "lg:col-span-2", "install_host", "agents.install_host", [&] {
                w.Void("input", {{"id", "install_host"},
                                 {"name", "host"},
                                 {"required", true},
                                 {"placeholder", "server.example.com"},
                                 {"class", "input"}});
              });
              writeInstallField(ctx, w, "", "install_port", "agents.install_port", [&] {
                w.Void("input", {{"id", "install_port"},
                                 {"name", "port"},
                                 {"inputmode", "numeric"},
                                 {"placeholder", "22"},
                                 {"data-install-port", ""},
                                 {"class", "input"}});
              });
              writeInstallField(ctx, w, "", "install_user", "agents.install_user", [&] {
                w.Void("input", {{"id", "install_user"},
                                 {"name", "user"},
                                 {"required", true},
                                 {"placeholder", "root"},
                                 {"autocomplete", "off"},
                                 {"class", "input"}});
              });
              writeInstallField(ctx, w, "", "install_password", "agents.install_password", [&] {
                w.Void("input", {{"id", "install_password"},
                                 {"name", "password"},
                                 {"type", "password"},
                                 {"autocomplete", "off"},
                                 {"class", "input"}});
              });
              w.Element("div", {{"class", "sm:col-span-2 lg:col-span-2"}, {"data-install-for", "linux"}}, [&] {
                w.Element("label", {{"class", "label"}, {"for", "install_hostkey"}}, T(ctx, "agents.install_hostkey"));
                w.Void("input", {{"id", "install_hostkey"},
                                 {"name", "host_key"},
                                 {"placeholder", "ssh-ed25519 AAAA..."},
                                 {"title", T(ctx, "agents.install_hostkey_hint")},
                                 {"autocomplete", "off"},
                                 {"class", "input font-mono text-xs"}});
              });
              w.Element("div",
                        {{"class", "hidden space-y-1 pt-1 sm:col-span-2 lg:col-span-2 lg:pt-7"}, {"data-install-for", "windows"}},
                        [&] {
                          w.Element("label", {{"class", "flex items-center gap-2 text-sm text-slate-300"}}, [&] {
                            w.Void("input", {{"type", "checkbox"}, {"name", "https"}, {"value", "1"}, {"data-install-https", ""}});
                            w.Text(T(ctx, "agents.install_https"));
                          });
                          w.Element("label", {{"class", "flex items-center gap-2 text-sm text-slate-300"}}, [&] {
                            w.Void("input", {{"type", "checkbox"}, {"name", "insecure"}, {"value", "1"}});
                            w.Text(T(ctx, "agents.install_insecure"));
                          });
                        });
              w.Element("div", {{"class", "sm:col-span-2 lg:col-span-3"}, {"data-install-for", "linux"}}, [&] {
                w.Element("label", {{"class", "label"}, {"for", "install_key"}}, T(ctx, "agents.install_key"));
                w.Element("textarea",
                          {{"id", "install_key"},
                           {"name", "private_key"},
                           {"rows", "2"},
                           {"placeholder", "-----BEGIN OPENSSH PRIVATE KEY-----"},
                           {"class", "input font-mono text-xs"}},
                          "");
              });
              w.Element("div", {{"class", "flex items-end sm:col-span-2 lg:col-span-1"}}, [&] {
                w.Element("button", {{"type", "submit"}, {"class", "btn btn-primary w-full"}}, T(ctx, "agents.install_go"));
              });
              w.Element("div", {{"class", "text-xs text-slate-400 sm:col-span-2 lg:col-span-4"}}, [&] {
                w.Element("p", {{"data-install-for", "linux"}}, [&] {
                  w.Text(T(ctx, "agents.install_linux_hint"));
                  w.Text(" ");
                  w.Text(T(ctx, "agents.install_hostkey_hint"));
                });
                w.Element("p", {{"class", "hidden"}, {"data-install-for", "windows"}}, T(ctx, "agents.install_windows_hint"));
              });
            });
}

void writeInstallJobs(const base::Context& ctx, html::Writer& w, const User& user, const std::vector<InstallJob>& jobs) {
  w.Element("div", {{"class", "form-section mt-6"}}, [&] {
    w.Element("h3", {{"class", "form-section-title"}}, T(ctx, "agents.install_jobs"));
    if (jobs.empty()) {
      w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "agents.install_none"));
      return;
    }
    w.Element("ul", {{"class", "space-y-2"}}, [&] {
      for (const InstallJob& job : jobs) {
        w.Element("li", {{"class", "rounded-lg border border-white/10 bg-white/3 p-3 text-sm"}}, [&] {
          w.Element("details", {{"open", job.Running()}}, [&] {
            w.Element("summary", {{"class", "flex cursor-pointer flex-wrap items-center gap-2"}}, [&] {
              installBadge(ctx, w, job);
              w.Element("span", {{"class", "text-white"}}, job.Target);
              w.Text(" ");
              w.Element("span", {{"class", "text-xs text-slate-400"}},
                        job.Platform + " \u00b7 " + dateTimeIn(ctx, job.Started));
            });
            w.Text(" ");
            if (job.AwaitsHostKey()) installHostKey(ctx, w, user, job);
            w.Element("pre",
                      {{"class", "mt-2 max-h-64 overflow-y-auto whitespace-pre-wrap break-words rounded-lg bg-black/30 p-3 text-xs text-slate-300"}},
                      job.LogIn(ctx));
          });
        });
      }
    });
  });
}

}  // namespace

void enrollCard(const base::Context& ctx, html::Writer& w, const EnrollInfo& info) {
  // The page then holds the token: htmx keeps no copy of it in the
  // browser's history cache.
  w.Element("div", {{"class", "card p-5"}, html::Attr::If(!info.Token.empty(), {"hx-history", "false"})}, [&] {
    w.Element("h2", {{"class", "section-title mb-3"}}, T(ctx, "agents.enrollment"));
    if (!info.Transport.empty()) {
      w.Element("p", {{"class", "mb-4 rounded-lg border border-warn/30 bg-warn-bg px-3 py-2 text-sm text-warn"}},
                T(ctx, "agents.transport_" + info.Transport));
    }
    w.Element("div", {{"class", "grid grid-cols-1 gap-6 text-sm lg:grid-cols-2"}}, [&] {
      writeEnrollManual(ctx, w, info);
      if (!info.Token.empty() && !info.Downloads.empty()) writeEnrollSetup(ctx, w, info);
    });
    if (!info.Token.empty()) {
      w.Element("p", {{"class", "mt-4 border-t border-white/10 pt-4 text-sm text-slate-400"}}, T(ctx, "agents.glimmerant_hint"));
    }
  });
}

void installBadge(const base::Context& ctx, html::Writer& w, const InstallJob& job) {
  if (job.AwaitsHostKey()) {
    w.Element("span", {{"class", "badge bg-warn-bg text-warn"}}, T(ctx, "agents.install_awaiting"));
  } else if (job.Running()) {
    w.Element("span", {{"class", "badge bg-warn-bg text-warn"}}, T(ctx, "agents.install_running"));
  } else if (job.OK) {
    w.Element("span", {{"class", "badge bg-ok-bg text-ok"}}, T(ctx, "agents.install_ok"));
  } else {
    w.Element("span", {{"class", "badge bg-crit-bg text-crit"}}, T(ctx, "agents.install_failed"));
  }
}

void installHostKey(const base::Context& ctx, html::Writer& w, const User& user, const InstallJob& job) {
  w.Element("div",
            {{"class", "mt-2 rounded-lg border border-warn/30 bg-warn-bg p-3 text-sm text-warn"}, {"data-install-hostkey", ""}},
            [&] {
              w.Element("p", {{"class", "font-semibold"}}, T(ctx, "agents.install_confirm_title", job.Target));
              w.Element("p", {{"class", "mt-1 break-all font-mono text-xs"}}, job.HostKeyType + " " + job.HostKeyFingerprint);
              w.Element("p", {{"class", "mt-1 text-xs"}}, T(ctx, "agents.install_confirm_hint", job.HostKeyCommand()));
              w.Element("form",
                        {{"method", "post"},
                         {"action", "/agents/install/" + job.ID + "/hostkey"},
                         {"hx-boost", "false"},
                         {"class", "mt-2 flex flex-wrap gap-2"}},
                        [&] {
                          writeCSRF(w, user);
                          w.Void("input", {{"type", "hidden"}, {"name", "fingerprint"}, {"value", job.HostKeyFingerprint}});
                          w.Element("button",
                                    {{"type", "submit"},
                                     {"name", "decision"},
                                     {"value", "confirm"},
                                     {"class", "btn btn-primary !px-3 !py-1.5 text-sm"}},
                                    T(ctx, "agents.install_confirm_go"));
                          w.Element("button",
                                    {{"type", "submit"},
                                     {"name", "decision"},
                                     {"value", "reject"},
                                     {"class", "btn btn-ghost !px-3 !py-1.5 text-sm"}},
                                    T(ctx, "agents.install_confirm_cancel"));
                        });
            });
}

void installScript(html::Writer& w) { w.InlineScript(kAgentsPageScript); }

void installCard(const base::Context& ctx, html::Writer& w, const User& user, const AgentsPageData& data) {
  w.Element("div", {{"class", "card mt-6 p-5"}}, [&] {
    w.Element("h2", {{"class", "section-title mb-1"}}, T(ctx, "agents.install_title"));
    w.Element("p", {{"class", "mb-4 text-sm text-slate-400"}}, T(ctx, "agents.install_hint"));
    writeInstallForm(ctx, w, user);
    writeInstallJobs(ctx, w, user, data.Jobs);
    installScript(w);
  });
}

}  // namespace quorvane::web::views
