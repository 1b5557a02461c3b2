#include "capture/screen/process_win.h"

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <utility>

#include "base/cmdline_win32.h"
#include "base/utf16_win32.h"

namespace talvorn {
namespace {

std::string systemError(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring w = n ? std::wstring(text, n) : std::wstring();
  if (text) LocalFree(text);
  while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.pop_back();
  return w.empty() ? "error " + std::to_string(code) : narrow(w);
}

class ownedHandle {
 public:
  ownedHandle() = default;
  explicit ownedHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ownedHandle(const ownedHandle&) = delete;
  ownedHandle& operator=(const ownedHandle&) = delete;
  ~ownedHandle() {
    if (h_) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }

 private:
  HANDLE h_ = nullptr;
};

// The job every child joins. It is never closed: the system closes it when this process ends, however
// it ends, and the kill-on-close limit then ends every child still running.
std::pair<HANDLE, DWORD> childJob() {
  static const std::pair<HANDLE, DWORD> job = []() -> std::pair<HANDLE, DWORD> {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (!j) return {nullptr, GetLastError()};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      const DWORD e = GetLastError();
      CloseHandle(j);
      return {nullptr, e};
    }
    return {j, 0};
  }();
  return job;
}

// Our end of a pipe stays private; only the child's end may be inherited, and only by the start that
// names it in its handle list.
bool makePipe(ownedHandle& ours, ownedHandle& theirs) {
  // 64 KiB keeps the encoder writing while a reader is briefly busy.
  if (!CreatePipe(ours.out(), theirs.out(), nullptr, 64 * 1024)) return false;
  return SetHandleInformation(theirs.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != 0;
}

class attributeList {
 public:
  explicit attributeList(HANDLE* inherit, std::size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size / sizeof(std::uint64_t) + 1);  // whole words: the list holds pointers
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                   count * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  attributeList(const attributeList&) = delete;
  attributeList& operator=(const attributeList&) = delete;
  ~attributeList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<std::uint64_t> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

std::size_t readPipe(HANDLE pipe, char* buf, std::size_t n) {
  if (n == 0) return 0;
  const DWORD want = n > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(n);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(pipe, buf, want, &got, nullptr)) return 0;  // ERROR_BROKEN_PIPE: the child's end closed
    // A zero-length write by the child completes a read with nothing; that is not the end.
    if (got > 0) return got;
  }
}

class winChild final : public childProcess {
 public:
  winChild(HANDLE process, HANDLE out, HANDLE err) : process_(process), out_(out), err_(err) {}
  ~winChild() override {
    kill();
    wait();
  }

  std::size_t readOut(char* buf, std::size_t n) override { return readPipe(out_.get(), buf, n); }
  std::size_t readErr(char* buf, std::size_t n) override { return readPipe(err_.get(), buf, n); }

  // The handle stays open until wait() has seen the end, so the id it names cannot have been given to
  // another process meanwhile.
  void kill() override {
    std::lock_guard lock(mu_);
    if (process_) TerminateProcess(process_, 1);
  }

  void wait() override {
    std::lock_guard waiting(waitMu_);
    HANDLE p;
    {
      std::lock_guard lock(mu_);
      p = process_;
    }
    if (!p) return;
    // Not under mu_: a kill() from another thread must get through while we wait.
    WaitForSingleObject(p, INFINITE);
    std::lock_guard lock(mu_);
    CloseHandle(process_);
    process_ = nullptr;
  }

 private:
  std::mutex waitMu_;  // one waiter at a time; only the waiter closes the process handle
  std::mutex mu_;
  HANDLE process_;
  ownedHandle out_;
  ownedHandle err_;
};

}  // namespace

result<std::unique_ptr<childProcess>> startHiddenProcess(const std::string& exe,
                                                         const std::vector<std::string>& args) {
  const auto [job, jobError] = childJob();
  if (!job) return fail(systemError(jobError));

  ownedHandle outOurs, outTheirs, errOurs, errTheirs;
  if (!makePipe(outOurs, outTheirs) || !makePipe(errOurs, errTheirs))
    return fail(systemError(GetLastError()));
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ownedHandle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                              OPEN_EXISTING, 0, nullptr));
  if (!nul.get()) return fail(systemError(GetLastError()));

  HANDLE inherit[] = {nul.get(), outTheirs.get(), errTheirs.get()};
  attributeList attributes(inherit, std::size(inherit));
  if (!attributes.get()) return fail(systemError(GetLastError()));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = outTheirs.get();
  si.StartupInfo.hStdError = errTheirs.get();
  si.lpAttributeList = attributes.get();

  const std::wstring app = widen(exe);
  std::wstring cmd = commandLine(exe, args);
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job: it cannot start anything of its own that escapes the job.
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      &si.StartupInfo, &pi))
    return fail(systemError(GetLastError()));
  ownedHandle thread(pi.hThread);
  if (!AssignProcessToJobObject(job, pi.hProcess)) {
    // A child outside the job could outlive us: it is not run at all.
    const DWORD e = GetLastError();
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    return fail(systemError(e));
  }
  ResumeThread(thread.get());
  return std::unique_ptr<childProcess>(
      std::make_unique<winChild>(pi.hProcess, outOurs.release(), errOurs.release()));
}

startProcessFn startProcessWin() {
  return [](const std::string& exe, const std::vector<std::string>& args) {
    return startHiddenProcess(exe, args);
  };
}

}  // namespace talvorn
