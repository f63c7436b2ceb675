#pragma once
// Size-rotated log file: "name" is written until the next entry would push
// it past the limit; then name.(n) becomes name.(n+1) for n = backups-1..1,
// name becomes name.1, the oldest (name.<backups>) is deleted, and a fresh
// file starts. Each Write is one whole entry, so rotation falls between
// entries; WriteLines takes many entries at once and rotates between them
// exactly where one Write per entry would have.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zv {

class IndexRotatingLogger {
 public:
  IndexRotatingLogger(std::string fileName, int maxSizeMB, int maxBackups);
  ~IndexRotatingLogger();
  IndexRotatingLogger(const IndexRotatingLogger&) = delete;
  IndexRotatingLogger& operator=(const IndexRotatingLogger&) = delete;

  // Creates the directory and opens (appending) the file; the error carries
  // the system's text.
  Error Open();
  Result<size_t> Write(std::string_view bytes);
  // Entries that each end with '\n' (and hold no other), written with as few
  // write calls as the rotation allows. On a failed write the rest of the
  // batch is not tried: the error is returned.
  Result<size_t> WriteLines(std::string_view lines);
  Error Close();
  Error Sync();

  const std::string& Filename() const { return filename_; }
  int64_t CurrentSize();
  // The descriptor of the open file, for the crash path that may only use
  // async-signal-safe calls; -1 when closed.
  int Fd();
  // The crash path writes its report to this file's descriptor.
  void PublishFdForCrashReports() { publishFd_ = true; }
  // For a file in a directory others could have reached first: a symbolic
  // link in place of the file is an open error instead of being followed.
  void RefuseSymlinks() { noFollow_ = true; }

 private:
  Error OpenLocked();
  Error RotateLocked();
  // Writes all of bytes to the open file, counting what went out.
  Error WriteAllLocked(std::string_view bytes);

  std::mutex mu_;
  std::string filename_;
  int64_t maxBytes_;
  int maxBackups_;
  int fd_ = -1;
  int64_t currentSize_ = 0;
  bool publishFd_ = false;
  bool noFollow_ = false;
};

// Creates every missing directory of path (mode 0755).
Error MkdirAll(const std::string& path);

}  // namespace zv
