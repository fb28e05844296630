// The viewer's API routes under "/api/v1/": JSON descriptions of the open document and rendered
// tiles, each handler parsing its own query parameters.
#pragma once

#include <string>
#include <string_view>

namespace httplib {
class Server;
}

namespace tqvserver {

/// Adds the API routes (and nothing else) to a server.
void registerImageRoutes(httplib::Server& server);

/// The entity tag of a tile: a digest of the document's identity and the request's query, in
/// quotes.
std::string tileEtag(const std::string& documentIdentity, std::string_view query);
/// Whether an If-None-Match header value ("*", or a list of tags, weak ones included) names etag.
bool etagMatches(std::string_view ifNoneMatch, std::string_view etag);

}  // namespace tqvserver
