/*
 * Forks and execs a child whose stdout and stderr feed two pipes, while two threads drain those
 * pipes into strings. Wait reaps the child and joins the threads, so read the output and exit
 * status only after it returns.
 */
#pragma once
// Runs a program as a real process, with its own working directory, and
// collects its output and how it ended.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zv::testing {

class Subprocess {
 public:
  Subprocess(std::vector<std::string> argv, std::string cwd, std::vector<std::string> env = {}) {
    int out[2], err[2];
    // The copies dup2 makes lack O_CLOEXEC, so descriptors 1 and 2 survive the exec while the
    // original pipe ends close.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // Runs before execv, so a relative argv[0] containing a slash resolves against cwd; a
      // failure here or in execv shows up as exit code 127.
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
      for (auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // One thread per pipe, so a child that fills one cannot stall while the other is being read.
    outReader_ = std::thread([this, fd = out[0]] { Drain(fd, out_); });
    errReader_ = std::thread([this, fd = err[0]] { Drain(fd, err_); });
  }
  ~Subprocess() {
    // Wait also joins the readers; destroying a joinable std::thread would terminate the test
    // program.
    if (!waited_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }
  // Waits for the end; false when it did not end within the timeout (the
  // process is then killed).
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool inTime = true;
    for (;;) {
      // WNOHANG yields 0 while the child still runs, hence the 5 ms polling.
      pid_t r = ::waitpid(pid_, &status_, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        inTime = false;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waited_ = true;
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    return inTime;
  }
  // After a timeout kill this gives -1 and TermSignal gives 9 (SIGKILL).
  int ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  int TermSignal() const { return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

 private:
  static void Drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      into.append(buf, size_t(n));
    }
    ::close(fd);
  }
  pid_t pid_ = -1;
  int status_ = 0;
  bool waited_ = false;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

}  // namespace zv::testing
