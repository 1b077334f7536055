// Child processes and environment changes on Windows. There is no service
// manager socket here: NotifySocket fails its test, which skips first.
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace testsupport {

namespace {

// Converts UTF-8 to UTF-16 in two passes: the first call only measures, the second fills a string
// of exactly that size. Passing an explicit length keeps a terminator out of the count.
std::wstring widen(const std::string& s) {
  // MultiByteToWideChar rejects a length of zero, so empty input never reaches it.
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// One argument quoted as CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring& arg) {
  // An empty argument still needs its quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
    } else if (c == L'"') {
      // Backslashes are literal unless a quote follows them, so the run already written is doubled
      // and one more escapes the quote: a\"b becomes "a\\\"b", with three backslashes before the
      // inner quote.
      out.append(slashes + 1, L'\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out.push_back(c);
  }
  out.append(slashes, L'\\');
  out.push_back(L'"');
  return out;
}

HANDLE inheritableFile(const std::filesystem::path& p) {
  // TRUE marks the handle as inheritable; without it the child could not use the file as its
  // output.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  return CreateFileW(p.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

void SetEnv(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
  _putenv_s(name.c_str(), value.empty() ? " " : value.c_str());
  if (value.empty()) _putenv_s(name.c_str(), "");
}

void UnsetEnv(const std::string& name) {
  SetEnvironmentVariableW(widen(name).c_str(), nullptr);
  _putenv_s(name.c_str(), "");
}

bool MakeFifo(const std::filesystem::path&) { return false; }

bool SetMtime(const std::filesystem::path& p, int64_t unixNanos, bool followLink) {
  // Backup semantics are required to open a directory at all. The reparse flag opens a link itself
  // rather than its target.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(p.wstring().c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // 100 ns steps since 1601.
  const uint64_t ticks = static_cast<uint64_t>(unixNanos / 100 + 116444736000000000LL);
  // FILETIME holds the count as two 32-bit halves, low half first. One second after the Unix epoch
  // is 10000000 + 116444736000000000 ticks.
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  // Sets last access and last write alike; the null leaves the creation time alone.
  const bool ok = SetFileTime(h, nullptr, &ft, &ft) != 0;
  CloseHandle(h);
  return ok;
}

// The handle stays the caller's: it is not closed here, and it must have been opened with the
// right to write attributes.
bool SetMtime(std::intptr_t handle, int64_t unixNanos) {
  // 100 ns steps since 1601.
  const uint64_t ticks = static_cast<uint64_t>(unixNanos / 100 + 116444736000000000LL);
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  return SetFileTime(reinterpret_cast<HANDLE>(handle), nullptr, &ft, &ft) != 0;
}

bool PermissionsLockOut() { return false; }

// False means either that the affinity could not be read or narrowed, in which case fn never ran,
// or that restoring it afterwards failed.
bool OnOneProcessor(const std::function<void()>& fn) {
  DWORD_PTR mine = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &mine, &system) || mine == 0) return false;
  // For a mask of binary 1100, the negation ends in 0100, so the AND leaves 0100.
  const DWORD_PTR one = mine & (~mine + 1);  // the lowest processor allowed
  if (!SetProcessAffinityMask(GetCurrentProcess(), one)) return false;
  fn();
  return SetProcessAffinityMask(GetCurrentProcess(), mine) != 0;
}

Process::Process(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                 const std::map<std::string, std::string>& env) {
  // The program comes first because CreateProcessW gets no separate application name and takes it
  // from this line.
  std::wstring cmd = quoted(widen(binary));
  for (const auto& a : args) cmd += L" " + quoted(widen(a));
  // The child's environment: ours with `env` laid over it.
  std::map<std::wstring, std::wstring> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring kv(p);
      // The search starts at index 1 because Windows keeps entries whose names begin with an
      // equals sign: "=C:=C:\x" splits into "=C:" and "C:\x".
      const size_t eq = kv.find(L'=', 1);
      if (eq != std::wstring::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : env) vars[widen(k)] = widen(v);
  std::wstring block;
  for (const auto& [k, v] : vars) block += k + L"=" + v + L'\0';
  // A further null ends the whole block, after the one that ends each entry.
  block += L'\0';

  HANDLE out = inheritableFile(logs_.path() / "stdout");
  HANDLE err = inheritableFile(logs_.path() / "stderr");
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  const std::wstring dir = widen(cwd);
  // A process group of its own, so that a console interrupt reaches the child only.
  if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                     block.data(), dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    pid_ = static_cast<int>(pi.dwProcessId);
    handle_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
    CloseHandle(pi.hThread);
  } else {
    ADD_FAILURE() << "cannot start " << binary << ": error " << GetLastError();
    // With an exit code set and no handle, wait returns 127 at once, while signal and the
    // destructor do nothing.
    exit_ = 127;
  }
  // The child holds its own inherited copies, so closing these does not cut off its output.
  CloseHandle(out);
  CloseHandle(err);
}

Process::~Process() {
  if (handle_ == 0) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // exit_ is set only by a successful wait or a failed start, so a child nobody waited for is
  // ended here.
  if (!exit_) {
    TerminateProcess(h, 137);
    WaitForSingleObject(h, 10000);
  }
  CloseHandle(h);
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  if (exit_) return exit_;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // A timeout leaves exit_ unset, so the caller can wait again.
  if (WaitForSingleObject(h, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  exit_ = static_cast<int>(code);
  return exit_;
}

void Process::signal(int sig) {
  if (handle_ == 0 || exit_) return;
  // Windows has no stop request but the console's: interrupt and terminate
  // both arrive as Ctrl+Break; a kill ends the process at once.
  if (sig == SIGINT || sig == SIGTERM) {
    // The group's id equals the child's process id because it was started as the root of a new
    // group.
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_));
  } else {
    // Follows the shell convention of 128 plus the signal: 9 gives 137, the code the destructor
    // also uses.
    TerminateProcess(reinterpret_cast<HANDLE>(handle_), static_cast<UINT>(128 + sig));
  }
}

NotifySocket::NotifySocket(std::filesystem::path path) : path_(std::move(path)) {}

NotifySocket::~NotifySocket() = default;

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds limit) {
  // The short sleep keeps a caller that polls in a loop from spinning.
  std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(10)));
  return std::nullopt;
}

}  // namespace testsupport
