// Child processes on Windows; there is no service manager's notify socket, so
// such a socket never receives anything.
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <csignal>
#include <cstdlib>
#include <map>

namespace testsupport {

namespace {

constexpr int kSigKill = 9;  // SIGKILL's number; mingw's signal.h defines it only for _POSIX

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// One argument quoted the way CommandLineToArgvW splits it back.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!cmd.empty()) cmd += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    cmd.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    cmd += c;
  }
  cmd.append(slashes * 2, L'\\');
  cmd += L'"';
}

// The current environment with `env` laid over it, as CreateProcessW's block.
std::wstring environmentBlock(const std::map<std::string, std::string>& env) {
  std::map<std::wstring, std::wstring> vars;
  if (wchar_t* all = GetEnvironmentStringsW()) {
    for (const wchar_t* p = all; *p; p += wcslen(p) + 1) {
      std::wstring entry(p);
      const size_t eq = entry.find(L'=', 1);  // "=C:=C:\x" entries start with '='
      if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(all);
  }
  for (const auto& [k, v] : env) vars[widen(k)] = widen(v);
  std::wstring block;
  for (const auto& [k, v] : vars) block += k + L'=' + v + L'\0';
  block += L'\0';
  return block;
}

HANDLE inheritableFile(const std::filesystem::path& p) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(p.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Process::Process(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                 const std::map<std::string, std::string>& env) {
  std::wstring cmd;
  appendQuoted(cmd, widen(binary));
  for (const auto& a : args) appendQuoted(cmd, widen(a));
  std::wstring block = environmentBlock(env);
  HANDLE out = inheritableFile(logs_.path() / "stdout");
  HANDLE err = inheritableFile(logs_.path() / "stderr");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  // A process group of its own, so that a console interrupt reaches only the child.
  if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP,
                     block.data(), widen(cwd).c_str(), &si, &pi)) {
    CloseHandle(pi.hThread);
    handle_ = pi.hProcess;
    pid_ = static_cast<int>(pi.dwProcessId);
  } else {
    ADD_FAILURE() << "CreateProcessW " << binary << ": error " << GetLastError();
  }
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
}

Process::~Process() {
  if (!handle_) return;
  if (!exit_) {
    TerminateProcess(handle_, 137);
    WaitForSingleObject(handle_, INFINITE);
  }
  CloseHandle(handle_);
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  if (exit_ || !handle_) return exit_;
  if (WaitForSingleObject(handle_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(handle_, &code);
  exit_ = static_cast<int>(code);
  return exit_;
}

// SIGKILL (9) terminates; any other signal becomes the console break, the one
// interrupt that can be sent to a process group of its own.
void Process::signal(int sig) {
  if (!handle_ || exit_) return;
  if (sig == kSigKill) {
    TerminateProcess(handle_, 128 + kSigKill);
  } else {
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_));
  }
}

// An empty value removes a variable on Windows: there it cannot be set empty.
void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  (void)_putenv_s(name.c_str(), value ? value->c_str() : "");
}

NotifySocket::NotifySocket(std::filesystem::path path) : path_(std::move(path)) {}

NotifySocket::~NotifySocket() = default;

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds) { return std::nullopt; }

}  // namespace testsupport
