#include "serve.h"

namespace quorvane::servercmd {

// The listeners, the database and the background work are not part of this
// build yet: the run ends once start-up has prepared everything.
Result<void> serve(const base::Context&, serverConfig& sc) {
  sc.logger->Info("start-up finished; this build serves nothing yet, so the server stops here",
                  {{"config", sc.paths.config}, {"addr", sc.cfg.Server.HTTPAddr}});
  return Ok();
}

}  // namespace quorvane::servercmd
