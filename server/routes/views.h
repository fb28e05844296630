// Routes of the other views of the data: projections along a loop dimension, orthogonal slices
// through a Z-stack, and the display settings kept per file.
#pragma once

namespace httplib {
class Server;
}

namespace tqvserver {

/// GET /api/v1/projection_tile, GET /api/v1/ortho_slice, GET and PUT /api/v1/display_settings.
void registerViewRoutes(httplib::Server& server);

}  // namespace tqvserver
