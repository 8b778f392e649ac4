#pragma once

// ldns's headers, for every package that speaks DNS through it. On Windows
// they use the socket types without including Winsock's headers; and ldns
// defines bool, true and false as macros unless stdbool.h came first.
#include "base/inet.h"

#include <stdbool.h>  // NOLINT(modernize-deprecated-headers)
#include <ldns/ldns.h>
