// The plate routes: the layout of a plate file's wells and fields with the stage positions of
// its multipoint loop, one picture of a whole plate, and one frame's picture fitted in a square.
#pragma once

namespace httplib {
class Server;
}

namespace tqvserver {

/// Adds GET /api/v1/plate_layout, /api/v1/plate_sheet and /api/v1/thumbnail.
void registerPlateRoutes(httplib::Server& server);

}  // namespace tqvserver
