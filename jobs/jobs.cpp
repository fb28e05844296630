/*
 * Runs each piece of work on its own thread and keeps the job in a map by id until its result is
 * taken or it is cancelled. start() gives the work a path and a progress callback; the worker
 * publishes its end state under mutex_, where status() and takeResult() read it. Cancelling sets a
 * flag that the work meets at its next progress report, so work that reports rarely also stops
 * late.
 */
#include "jobs/jobs.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

namespace tqvjobs {

namespace fs = std::filesystem;

Jobs& Jobs::instance() {
  static Jobs jobs;
  return jobs;
}

Jobs::Jobs() = default;

Jobs::~Jobs() { stopAll(); }

std::string Jobs::start(const std::string& kind, const std::string& fileName, const std::string& contentType,
                        Work work) {
  // Held until the thread is stored: the worker needs mutex_ to publish its end state, so nobody
  // can see "done" and join before job->thread is set.
  std::lock_guard lock(mutex_);
  size_t running = 0;
  for (const auto& [id, job] : jobs_)
    if (job->status.state == "running") ++running;
  if (running >= kMaxRunning) throw TooManyJobs("two jobs are running: wait for one to end, or cancel one");
  if (folder_.empty()) {
    // A folder of this process's own, made with a name nobody can foresee and only its owner may
    // enter, so that no other account can place or read a job's files.
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path(ec) / "tqv-jobs-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
      throw std::runtime_error("cannot create a folder for the job in " + fs::path(tmpl).parent_path().string() + ": " +
                               std::strerror(errno));
    folder_ = tmpl;
  }
  static std::random_device device;
  std::string id;
  do {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%08x%08x", device(), device());
    id = buf;
  } while (jobs_.count(id));
  auto job = std::make_shared<Job>();
  job->status = {"running", 0, 0, "", kind, fileName, contentType};
  job->path = folder_ / id;
  jobs_[id] = job;
  job->thread = std::thread([this, job, work = std::move(work)] {
    std::string state = "done", error;
    try {
      work(job->path, [&](uint64_t done, uint64_t total) {
        job->done = done;
        job->total = total;
        if (job->cancelled) throw Cancelled();
      });
      // Catches a cancel that came after the last progress report.
      if (job->cancelled) throw Cancelled();
    } catch (const Cancelled&) {
      state = "cancelled";
    } catch (const std::exception& e) {
      state = "failed";
      error = e.what();
    }
    std::error_code ignored;
    if (state != "done") fs::remove_all(job->path, ignored);
    std::lock_guard l(mutex_);
    job->status.state = state;
    job->status.error = error;
  });
  return id;
}

std::optional<JobStatus> Jobs::status(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  JobStatus s = it->second->status;
  s.done = it->second->done;
  s.total = it->second->total;
  return s;
}

std::optional<fs::path> Jobs::takeResult(const std::string& id) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end() || it->second->status.state != "done") return std::nullopt;
    job = it->second;
    jobs_.erase(it);
  }
  // The state turns "done" just before the thread returns, so this wait is short; destroying a
  // std::thread that is still joinable would end the process.
  if (job->thread.joinable()) job->thread.join();
  return job->path;
}

bool Jobs::cancel(const std::string& id) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) return false;
    job = it->second;
    jobs_.erase(it);
  }
  job->cancelled = true;
  // Joined without mutex_, which the worker still needs for its last step; holding it here would
  // deadlock.
  if (job->thread.joinable()) job->thread.join();
  std::error_code ignored;
  fs::remove_all(job->path, ignored);
  return true;
}

void Jobs::stopAll() {
  std::map<std::string, std::shared_ptr<Job>> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(jobs_);
  }
  // Flags go up on all jobs before the first join, so they wind down side by side.
  for (auto& [id, job] : all) job->cancelled = true;
  for (auto& [id, job] : all)
    if (job->thread.joinable()) job->thread.join();
  std::lock_guard lock(mutex_);
  if (folder_.empty()) return;
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
  folder_.clear();
}

}  // namespace tqvjobs
