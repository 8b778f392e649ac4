#pragma once

// Mail, directory and message servers, databases, web consoles, Grafana and GitLab. Declarations for the package's
// own files, its tests and its fuzz targets.

#include "discover/scan_internal.h"

namespace quorvane::discover {

// Postfix, Dovecot, OpenLDAP and Mosquitto.
scanResult scanPostfix(const base::Context& ctx, env& e);
scanResult scanDovecot(const base::Context& ctx, env& e);
scanResult scanOpenLDAP(const base::Context& ctx, env& e);
scanResult scanMosquitto(const base::Context& ctx, env& e);

// Databases, web consoles and GitLab.
// Adds the settings of a PostgreSQL file and its includes to settings.
void readPG(const base::Context& ctx, env& e, std::string_view file, std::map<std::string, std::string>& settings,
            int depth);
scanResult scanPostgreSQL(const base::Context& ctx, env& e);
scanResult scanMySQL(const base::Context& ctx, env& e);
scanResult scanProxmox(const base::Context& ctx, env& e);
scanResult scanCockpit(const base::Context& ctx, env& e);
scanResult scanWebmin(const base::Context& ctx, env& e);
// Takes the [server] section of a Grafana ini text into app.
void grafanaServer(App& app, std::string_view text);
// The Grafana folder of a Windows host; empty when none is found.
std::string grafanaHome(env& e);
scanResult scanGrafana(const base::Context& ctx, env& e);
// The App of a gitlab.rb text.
std::optional<App> gitlabApp(std::string_view text);
scanResult scanGitLab(const base::Context& ctx, env& e);

}  // namespace quorvane::discover
