// Long work the page asks for (a movie, an export): each a job of its own on a thread of its
// own, at most two at once, its progress asked for by id, its file handed out once and then
// removed. A job's files live in a folder of the server's that is removed when the job ends or
// the server stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace tqvjobs {

/// Thrown from a job's progress report once the job is cancelled: the writer unwinds and
/// leaves nothing.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("cancelled") {}
};

/// A third job while two run.
class TooManyJobs : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct JobStatus {
  std::string state;  // "running", "done", "failed", "cancelled"
  uint64_t done = 0, total = 0;
  std::string error;     // for "failed"
  std::string kind;      // "movie", "ome-tiff"
  std::string fileName;  // what the result is called when saved
  std::string contentType;
};

class Jobs {
 public:
  static constexpr size_t kMaxRunning = 2;

  /// The work: writes `path`, calling progress(done, total), which throws Cancelled once the job
  /// is cancelled.
  using Work = std::function<void(const std::filesystem::path& path, const std::function<void(uint64_t, uint64_t)>&)>;

  static Jobs& instance();
  ~Jobs();

  /// Starts a job; its id. TooManyJobs when two are running.
  std::string start(const std::string& kind, const std::string& fileName, const std::string& contentType, Work work);
  std::optional<JobStatus> status(const std::string& id) const;
  /// The finished file's path, handed over once: the job is forgotten and the file is the
  /// caller's to remove. None while it runs, after a failure or for an unknown id.
  std::optional<std::filesystem::path> takeResult(const std::string& id);
  /// Cancels a running job, or forgets an ended one (removing its file); false for an unknown id.
  bool cancel(const std::string& id);
  /// Cancels every job, waits for them and removes their files.
  void stopAll();

 private:
  struct Job {
    JobStatus status;
    std::filesystem::path path;
    std::atomic<bool> cancelled{false};
    std::atomic<uint64_t> done{0}, total{0};
    std::thread thread;
  };
  Jobs();
  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
};

}  // namespace tqvjobs
