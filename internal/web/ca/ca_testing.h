#pragma once

// For benchmarks and tests outside the web layer: a server's local CA pages
// (through Server::localCAPages()) with the reads behind them.

#include "web/ca/ca.h"
#include "web/server.h"
#include "web/views/localca.h"
