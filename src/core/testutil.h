#pragma once
// Test helpers: a private log file per test, read back as lines.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
  std::string Text() const {
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool Contains(const std::string& s) const { return Text().find(s) != std::string::npos; }

 private:
  std::filesystem::path path_;
};

}  // namespace zv::testing
