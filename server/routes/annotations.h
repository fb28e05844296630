// The annotations of the open file: read in the native JSON form, as GeoJSON or as an ImageJ ROI
// set; replaced (PUT) or added to (POST with merge=1) by any of those forms.
#pragma once

namespace httplib {
class Server;
}

namespace tqvserver {

/// Adds "/api/v1/annotations" (GET, PUT, POST) to a server.
void registerAnnotationRoutes(httplib::Server& server);

}  // namespace tqvserver
