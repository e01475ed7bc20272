// The browser client compiled into the program.
#pragma once

#include "internal/common/error.h"
#include "internal/http/router.h"

namespace orventa::web {

// Installs the embedded client as the router's fallback for unmatched
// requests. Fails only when the embedded tree is broken.
Status Register(http::Router& router);

}  // namespace orventa::web
