// Child processes, environment changes and the service manager's socket on
// POSIX systems.
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

void SetEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

bool MakeFifo(const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }

bool SetMtime(const std::filesystem::path& p, int64_t unixNanos, bool followLink) {
  // Whole seconds and the remainder go into separate fields: 1'500'000'000 becomes 1 s and
  // 500'000'000 ns.
  const timespec t{static_cast<time_t>(unixNanos / 1'000'000'000), static_cast<long>(unixNanos % 1'000'000'000)};
  const timespec times[2] = {t, t};
  return ::utimensat(AT_FDCWD, p.c_str(), times, followLink ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

bool SetMtime(std::intptr_t handle, int64_t unixNanos) {
  const timespec t{static_cast<time_t>(unixNanos / 1'000'000'000), static_cast<long>(unixNanos % 1'000'000'000)};
  const timespec times[2] = {t, t};
  return ::futimens(static_cast<int>(handle), times) == 0;
}

bool PermissionsLockOut() { return ::geteuid() != 0; }

// Saves the current mask, narrows it to the lowest processor in it and puts it back after `fn`.
// The mask belongs to the calling thread, and threads or children that `fn` starts inherit the
// narrowed one. False can also mean that `fn` ran but the mask could not be restored.
bool OnOneProcessor(const std::function<void()>& fn) {
  cpu_set_t all;
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  if (::sched_setaffinity(0, sizeof one, &one) != 0) return false;
  fn();
  return ::sched_setaffinity(0, sizeof all, &all) == 0;
}

Process::Process(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                 const std::map<std::string, std::string>& env) {
  std::string outPath = (logs_.path() / "stdout").string();
  std::string errPath = (logs_.path() / "stderr").string();
  // A failed fork leaves -1 here, which signal() and the destructor skip by testing for a positive
  // pid.
  pid_ = fork();
  if (pid_ == 0) {
    // The test runner may block signals in its threads; the child starts clean.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
    // test process. 127 stands for a failed chdir as well as a failed execv.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // There is no PATH search, and a relative `binary` is resolved against `cwd`, since chdir came
    // first.
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
}

Process::~Process() {
  // A set exit_ means the child was already reaped, and its pid may by now belong to another
  // process.
  if (pid_ > 0 && !exit_) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

// Polls with WNOHANG every 10 ms and keeps the result, because a child can be reaped only once.
// The status is checked before the deadline, so a limit of 0 still makes one probe. Death by
// signal N gives 128 + N: SIGKILL gives 137.
std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  if (exit_) return exit_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return exit_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Process::signal(int sig) {
  if (pid_ > 0 && !exit_) kill(pid_, sig);
}

NotifySocket::NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path_.string();
  // The path must leave room for a closing NUL, which the zeroed `addr` supplies after the copy.
  if (p.size() >= sizeof(addr.sun_path)) {
    ADD_FAILURE() << "notify socket path too long: " << p;
    return;
  }
  p.copy(addr.sun_path, p.size());
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    ADD_FAILURE() << "notify socket " << p << ": " << std::strerror(errno);
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds limit) {
  if (fd_ < 0) return std::nullopt;
  pollfd p{static_cast<int>(fd_), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  char buf[4096];
  // One recv takes one datagram; bytes beyond the buffer's 4096 are dropped.
  const ssize_t n = ::recv(static_cast<int>(fd_), buf, sizeof(buf), 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace testsupport
