// A log file writer that rotates by size: when a write would take the file past the maximum
// size, the file is renamed to a backup named by the UTC time of the rotation
// (updater-2024-05-01T13-45-10.250.log) and a fresh file is started. A clean-up on a thread of
// its own keeps the newest backups within the count and age limits and compresses them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "agent/common/logger/logger.h"
#include "base/clock.h"
#include "base/result.h"

namespace zorvex::logger {

struct RotatingOptions {
  std::string filename;
  int64_t max_size = 5 * 1048576;
  // 0 keeps every backup; a zero age keeps backups of any age.
  int max_backups = 3;
  std::chrono::hours max_age = std::chrono::hours(31 * 24);
  bool compress = true;
};

class RotatingWriter final : public Writer {
 public:
  explicit RotatingWriter(RotatingOptions options,
                          std::shared_ptr<base::Clock> clock = base::RealClock());
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes the data whole, opening or rotating the file first as needed. Data longer than the
  // maximum size is refused. A failed write loses the data; the next write tries again.
  void Write(std::string_view line) override;
  base::Status WriteData(std::string_view data);

  // Closes the current file; the next write opens it again.
  void Close() override;

  // Runs one clean-up pass on the calling thread.
  void CleanupNow();
  // Blocks until no background clean-up is pending or running.
  void WaitForCleanup();

  const std::string& filename() const { return options_.filename; }

 private:
  base::Status OpenExistingOrNew(size_t write_len);
  base::Status OpenNew();
  base::Status Rotate();
  void CloseFile();
  bool FileGone() const;
  std::string BackupName() const;
  void RequestCleanup();
  void CleanupLoop();

  const RotatingOptions options_;
  const std::shared_ptr<base::Clock> clock_;

  std::mutex mu_;  // guards the file
  int fd_ = -1;
  int64_t size_ = 0;

  std::mutex cleanup_mu_;
  std::condition_variable cleanup_cv_;
  bool cleanup_pending_ = false;
  bool cleanup_running_ = false;
  bool stopping_ = false;
  std::thread cleanup_thread_;
};

}  // namespace zorvex::logger
