/*
 * Appends bytes to one log file and moves it into numbered backups when the next entry would push
 * a non-empty file past the size limit. Public methods take the mutex, and the helpers ending in
 * Locked expect it to be held. Both write methods open the file when no descriptor is held, so a
 * failed open is tried again by the next write. The size is read from the file when it is opened
 * and then counted in memory.
 */
#include "log/rotating_file.h"

#include "log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zv {

namespace {
Error SysError(const std::string& op, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}
// "/x/a.log" gives "/x", "/a.log" gives "/", and a bare "a.log" gives "", which MkdirAll accepts
// as nothing to do.
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
}  // namespace

// Works upwards until it meets an existing directory or an empty path, then creates the missing
// levels on the way back. An existing directory keeps its mode.
Error MkdirAll(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }
  std::string parent = DirOf(path);
  if (!parent.empty() && parent != path)
    if (auto e = MkdirAll(parent)) return e;
  // Another process may create the directory after the stat above, so EEXIST is not a failure.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return SysError("mkdir", path, errno);
  return {};
}

IndexRotatingLogger::IndexRotatingLogger(std::string fileName, int maxSizeMB, int maxBackups)
    : filename_(std::move(fileName)), maxBytes_(int64_t(maxSizeMB) * 1048576), maxBackups_(maxBackups) {}

IndexRotatingLogger::~IndexRotatingLogger() { (void)Close(); }  // nobody is left to tell

Error IndexRotatingLogger::Open() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) return {};
  return OpenLocked();
}

Error IndexRotatingLogger::OpenLocked() {
  if (auto e = MkdirAll(DirOf(filename_))) return e;
  int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (noFollow_ ? O_NOFOLLOW : 0), 0644);
  if (fd < 0) return SysError("open", filename_, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    return SysError("stat", filename_, err);
  }
  fd_ = fd;
  if (publishFd_) SetCrashLogFd(fd);
  currentSize_ = st.st_size;
  return {};
}

// Goes from the highest number down, so that no rename overwrites a backup not yet moved. With
// three backups, .3 is deleted, .2 becomes .3, .1 becomes .2 and the file becomes .1.
Error IndexRotatingLogger::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Missing backups are normal; their errors are ignored.
  ::unlink(fmt::format("{}.{}", filename_, maxBackups_).c_str());
  for (int n = maxBackups_ - 1; n >= 1; --n)
    ::rename(fmt::format("{}.{}", filename_, n).c_str(), fmt::format("{}.{}", filename_, n + 1).c_str());
  if (maxBackups_ >= 1) {
    ::rename(filename_.c_str(), fmt::format("{}.1", filename_).c_str());
  } else {
    ::unlink(filename_.c_str());
  }
  return OpenLocked();
}

Error IndexRotatingLogger::WriteAllLocked(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // Bytes written before the failure are in the file and must count towards the limit.
      currentSize_ += int64_t(done);
      return SysError("write", filename_, err);
    }
    done += size_t(n);
  }
  currentSize_ += int64_t(done);
  return {};
}

Result<size_t> IndexRotatingLogger::Write(std::string_view bytes) {
  std::lock_guard lk(mu_);
  if (fd_ < 0)
    if (auto e = OpenLocked()) return e;
  // An entry longer than the limit goes whole into an empty file, since rotating would not make it
  // fit.
  if (currentSize_ + int64_t(bytes.size()) > maxBytes_ && currentSize_ > 0)
    if (auto e = RotateLocked()) return e;
  if (auto e = WriteAllLocked(bytes)) return e;
  return bytes.size();
}

Result<size_t> IndexRotatingLogger::WriteLines(std::string_view lines) {
  // Returns the position just past the line break, or the end of the data when the last entry has
  // none.
  auto lineEnd = [&](size_t from) {
    size_t nl = lines.find('\n', from);
    return nl == std::string_view::npos ? lines.size() : nl + 1;
  };
  std::lock_guard lk(mu_);
  if (fd_ < 0)
    if (auto e = OpenLocked()) return e;
  size_t at = 0;
  while (at < lines.size()) {
    // The first entry goes into this file or, when it would push a non-empty
    // file past the limit, into a fresh one; the entries after it join the
    // same write for as long as they fit.
    size_t end = lineEnd(at);
    if (currentSize_ + int64_t(end - at) > maxBytes_ && currentSize_ > 0)
      if (auto e = RotateLocked()) return e;
    int64_t size = currentSize_ + int64_t(end - at);
    for (size_t next; end < lines.size() && size + int64_t((next = lineEnd(end)) - end) <= maxBytes_; end = next)
      size += int64_t(next - end);
    if (auto e = WriteAllLocked(lines.substr(at, end - at))) return e;
    at = end;
  }
  return lines.size();
}

Error IndexRotatingLogger::Close() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) {
    int rc = ::close(fd_);
    // Cleared even when close fails, so the number is not closed twice after the system may have
    // reused it.
    fd_ = -1;
    if (rc != 0) return SysError("close", filename_, errno);
  }
  return {};
}

Error IndexRotatingLogger::Sync() {
  std::lock_guard lk(mu_);
  // EINVAL means this kind of file cannot be synced, as with a pipe, and is not an error here.
  if (fd_ >= 0 && ::fdatasync(fd_) != 0 && errno != EINVAL) return SysError("sync", filename_, errno);
  return {};
}

int64_t IndexRotatingLogger::CurrentSize() {
  std::lock_guard lk(mu_);
  return currentSize_;
}

int IndexRotatingLogger::Fd() {
  std::lock_guard lk(mu_);
  return fd_;
}

}  // namespace zv
