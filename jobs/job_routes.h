// The jobs' routes: POST /api/v1/movie and /api/v1/export_job start a job of the open document
// and answer its id; GET /api/v1/jobs/ID its progress, GET /api/v1/jobs/ID/result its file (once),
// DELETE /api/v1/jobs/ID cancels it.
#pragma once

#include <httplib.h>

namespace tqvjobs {

void registerJobRoutes(httplib::Server& server);

}  // namespace tqvjobs
