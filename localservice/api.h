// The tracking service's API under /api/v1: account, timer, catalog and entries.
#pragma once

#include "http_util.h"

namespace localservice {

void register_api_routes(httplib::Server& server, Context& ctx);

}  // namespace localservice
