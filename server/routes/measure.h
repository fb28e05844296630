// The measurement routes: the raw samples along a line and the statistics of a region over
// frames, in full-resolution pixel coordinates.
#pragma once

namespace httplib {
class Server;
}

namespace tqvserver {

/// Adds "/api/v1/line_profile" and "/api/v1/region_stats" to a server (GET, and POST with the
/// parameters as members of a JSON object body, for queries longer than a request line may be).
void registerMeasureRoutes(httplib::Server& server);

}  // namespace tqvserver
