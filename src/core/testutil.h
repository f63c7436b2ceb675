#pragma once
// Test helpers: a private log file per test, read back as lines; a wall
// clock that runs faster than real time.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "core/clock.h"
#include "log/logger.h"

namespace zv::testing {

class LogCapture {
 public:
  LogCapture() {
    ResetLoggersForTest();
    path_ = std::filesystem::temp_directory_path() /
            ("zvtest-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log");
    std::filesystem::remove(path_);
    SetLoggerOutput(path_.string(), 10, 1);
  }
  ~LogCapture() {
    ResetLoggersForTest();
    std::filesystem::remove(path_);
  }
  // The file as a reader sees it once every line logged so far is written.
  std::string Text() const {
    FlushLoggers();
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool Contains(const std::string& s) const { return Text().find(s) != std::string::npos; }

 private:
  std::filesystem::path path_;
};

// Clock time = start + speed × real time elapsed since the clock was first
// read. Starting at the first read, not at construction, keeps a test's
// margin before an instant (a poll due 10 µs after `start` on a slow clock)
// from being eaten by a slow thread start on a loaded machine.
class FastClock : public Clock {
 public:
  explicit FastClock(double speed, std::chrono::system_clock::time_point start = std::chrono::system_clock::now())
      : speed_(speed), start_(start) {}
  std::chrono::system_clock::time_point Now() const override {
    std::call_once(started_, [this] { realStart_ = std::chrono::steady_clock::now(); });
    auto real = std::chrono::steady_clock::now() - realStart_;
    return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(real * speed_);
  }
  std::chrono::steady_clock::duration Real(std::chrono::system_clock::duration d) const override {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d / speed_);
  }

 private:
  double speed_;
  std::chrono::system_clock::time_point start_;
  mutable std::once_flag started_;
  mutable std::chrono::steady_clock::time_point realStart_;
};

// A wall clock that stands still at one instant.
class FixedClock : public Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point at) : at_(at) {}
  std::chrono::system_clock::time_point Now() const override { return at_; }

 private:
  std::chrono::system_clock::time_point at_;
};

}  // namespace zv::testing
