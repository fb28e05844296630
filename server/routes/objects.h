// The object routes: the measurement table of a binary layer's objects in a frame (JSON or CSV)
// and the objects in brief over many frames.
#pragma once

namespace httplib {
class Server;
}

namespace tqvserver {

/// Adds "/api/v1/object_table", "/api/v1/object_summary" and "/api/v1/colormap" (a map's
/// colours, for legends) to a server.
void registerObjectRoutes(httplib::Server& server);

}  // namespace tqvserver
