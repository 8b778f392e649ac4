#pragma once

// The live Windows layer with its HTTP Server API calls bound through an
// interface, so that the listing and rebinding of HTTP.sys's SSL records
// also run over a configuration store of the tests where the system's own
// does not answer (wine's httpapi). Windows builds only.

#include <windows.h>
#include <winsock2.h>
#include <http.h>

#include <memory>

#include "deploy/win_system.h"

namespace quorvane::deploy {

// The SNI form of HTTP.sys's SSL records (Windows 8 and later), which the
// toolchain's http.h does not declare: the key is a host name and a port.
// Not constexpr: 5 lies outside the declared enum's range, which clang
// refuses in a constant expression.
inline const HTTP_SERVICE_CONFIG_ID kConfigSslSniCertInfo = static_cast<HTTP_SERVICE_CONFIG_ID>(5);
struct sniKey {
  SOCKADDR_STORAGE IpPort;
  PWSTR Host;
};
struct sniSet {
  sniKey KeyDesc;
  HTTP_SERVICE_CONFIG_SSL_PARAM ParamDesc;
};
struct sniQuery {
  HTTP_SERVICE_CONFIG_QUERY_TYPE QueryDesc;
  sniKey KeyDesc;
  DWORD dwToken;
};
using sslQuery = HTTP_SERVICE_CONFIG_SSL_QUERY;

// The configuration calls of the HTTP Server API, each answering a Win32
// error code, without service handle or overlapped operation.
class httpServerApi {
 public:
  virtual ~httpServerApi() = default;
  // HttpInitialize, version 1.0, HTTP_INITIALIZE_CONFIG.
  virtual ULONG initialize() const = 0;
  // HttpTerminate for HTTP_INITIALIZE_CONFIG.
  virtual void terminate() const = 0;
  // HttpQueryServiceConfiguration; out may be null with out_size 0.
  virtual ULONG query(HTTP_SERVICE_CONFIG_ID id, const void* query, ULONG query_size, void* out, ULONG out_size,
                      ULONG* needed) const = 0;
  // HttpDeleteServiceConfiguration.
  virtual ULONG remove(HTTP_SERVICE_CONFIG_ID id, void* record, ULONG size) const = 0;
  // HttpSetServiceConfiguration.
  virtual ULONG set(HTTP_SERVICE_CONFIG_ID id, void* record, ULONG size) const = 0;
};

// httpapi.dll itself.
std::shared_ptr<const httpServerApi> systemHttpApi();

// The live layer over the local machine's stores and key sets, or the
// current user's when user is set; HTTP.sys through http.
std::shared_ptr<const winSystem> newLiveWinSystem(bool user,
                                                  std::shared_ptr<const httpServerApi> http = systemHttpApi());

}  // namespace quorvane::deploy
