/*
 * Starts a child with CreateProcessW, its input from NUL and its two output streams on anonymous
 * pipes, finds the Windows folders and ties processes to this program through a job object. Start
 * makes the pipes, names the three handles the child may inherit in an AttributeList and passes
 * the process handle and both read ends to a WinChild. Closing our copies of the write ends after
 * the start is what lets the reads come to an end. The caller then drains or reads, waits and
 * reaps, in that order.
 */
#include <algorithm>
#include <memory>
#include <thread>

#include "base/utf16.h"
#include "base/win/handle.h"
#include "base/win/windows.h"
#include "winsys/process.h"
#include "winsys/syserror.h"

namespace bm::winsys {
namespace {

using win::Handle;

// The child's end is inheritable, ours is not.
Error makePipe(Handle& read_end, Handle& write_end) {
  SECURITY_ATTRIBUTES sa{
      .nLength = sizeof sa, .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  if (!CreatePipe(read_end.out(), write_end.out(), &sa, 0)) return LastError("pipe");
  // CreatePipe applies one setting to both ends, so the read end is taken back out of inheritance
  // afterwards. The write end must stay inheritable to be allowed in the handle list.
  if (!SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0)) return LastError("pipe");
  return {};
}

// The current environment, then the extras, as the UTF-16 block CreateProcessW takes.
std::wstring environmentBlock(const std::vector<std::string>& extras) {
  std::vector<std::string> env;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a run of zero-terminated strings closed by an empty one, so the step is each
    // length plus its zero.
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) env.push_back(FromWide(p));
    FreeEnvironmentStringsW(block);
  }
  std::wstring out;
  // Names are compared without case, so an extra "PATH=C:\y" takes the place of "Path=C:\x".
  for (const auto& e : MergeEnv(std::move(env), extras, true)) {
    out += ToWide(e);
    out += L'\0';
  }
  // Each entry brings its own zero and one more closes the block: "A=1", "B=2" becomes
  // A=1\0B=2\0\0. With no entries, two zeros are still needed.
  if (out.empty()) out += L'\0';
  out += L'\0';
  return out;
}

// Runs on a thread of its own; the string must be left alone until that thread is joined.
void readAll(HANDLE pipe, std::string* into) {
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) into->append(chunk, got);
}

// A pipe whose writer has gone reads as its end.
Result<size_t> readSome(HANDLE pipe, std::span<char> buf) {
  DWORD got = 0;
  // ReadFile takes a 32-bit length, and a 4 GiB buffer would be cut to 0 without the cap. The
  // caller simply gets fewer bytes than it has room for.
  DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1 << 30));
  if (ReadFile(pipe, buf.data(), want, &got, nullptr)) return size_t{got};
  if (GetLastError() == ERROR_BROKEN_PIPE) return size_t{0};
  return LastError("read");
}

// The list of handles a child may inherit, in the form CreateProcessW takes. The constructor
// cannot return an error, so err() must be checked before get() is used. The list keeps a pointer
// to the handles array, which must outlive this object.
class AttributeList {
 public:
  explicit AttributeList(HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    // This first call is expected to fail; it only reports the size needed.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_ = std::make_unique<char[]>(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.get());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      err_ = LastError("attribute list");
      // A list that was never initialised must not reach DeleteProcThreadAttributeList, so the
      // destructor finds null. If only the update below fails, list_ stays set and is still
      // deleted.
      list_ = nullptr;
      return;
    }
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                   count * sizeof(HANDLE), nullptr, nullptr))
      err_ = LastError("attribute list");
  }
  ~AttributeList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
  const Error& err() const { return err_; }

 private:
  // Backs list_, and is freed only after the destructor body has deleted the list.
  std::unique_ptr<char[]> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  Error err_;
};

// Owns the three handles. While process_ is open the process id is not reused and the exit code
// stays readable.
class WinChild final : public childproc::Child {
 public:
  WinChild(HANDLE process, HANDLE out, HANDLE err) : process_(process), out_(out), err_(err) {}

  // One thread for each pipe: an anonymous pipe cannot be waited on.
  Error Drain(std::string& out, std::string& err) override {
    // Reading the pipes one after the other could hang on a child blocked writing to the one not
    // being read.
    std::thread out_reader(readAll, out_.get(), &out);
    std::thread err_reader(readAll, err_.get(), &err);
    out_reader.join();
    err_reader.join();
    return {};
  }

  Result<size_t> ReadOut(std::span<char> buf) override { return readSome(out_.get(), buf); }
  Result<size_t> ReadErr(std::span<char> buf) override { return readSome(err_.get(), buf); }
  uint32_t Pid() const override { return GetProcessId(process_.get()); }

  // The child's exit code becomes 1, the same as an exit of its own with 1. KillOnce::Finish
  // therefore looks at cancellation and read errors before it trusts the code. Termination is only
  // begun here, so Wait is still needed.
  void Kill() override { TerminateProcess(process_.get(), 1); }

  void Wait() override { WaitForSingleObject(process_.get(), INFINITE); }

  // Needs Wait first: for a running process the call succeeds with STILL_ACTIVE in place of a real
  // code.
  Result<uint32_t> Reap() override {
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) return LastError("exit code");
    return uint32_t{code};
  }

 private:
  Handle process_, out_, err_;
};

}  // namespace

Result<std::unique_ptr<childproc::Child>> childproc::Start(const Command& cmd) {
  SECURITY_ATTRIBUTES sa{
      .nLength = sizeof sa, .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr));
  if (!null_in.get()) return LastError("open NUL");
  Handle out_r, out_w, err_r, err_w;
  if (Error e = makePipe(out_r, out_w); e || (e = makePipe(err_r, err_w))) return e;
  // Only these handles reach the child, so that children started at the same
  // time by other tasks never hold our pipes open.
  HANDLE inherit[] = {null_in.get(), out_w.get(), err_w.get()};
  AttributeList attrs(inherit, std::size(inherit));
  if (attrs.err()) return attrs.err();

  STARTUPINFOEXW si{};
  // The size of the extended structure, as EXTENDED_STARTUPINFO_PRESENT requires.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.get();
  si.StartupInfo.hStdOutput = out_w.get();
  si.StartupInfo.hStdError = err_w.get();
  si.lpAttributeList = attrs.get();
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (cmd.hidden) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }
  std::wstring program = ToWide(cmd.program);
  // CreateProcessW may write into the command line, so it gets a buffer of our own and not a
  // constant string.
  std::wstring line = ToWide(WindowsCommandLine(cmd.program, cmd.args));
  std::wstring env;
  if (cmd.extra_env) env = environmentBlock(*cmd.extra_env);
  PROCESS_INFORMATION pi{};
  // Handle inheritance must be on for the handle list to work; the list then narrows it. A null
  // environment passes ours on unchanged.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                      cmd.extra_env ? env.data() : nullptr, nullptr, &si.StartupInfo, &pi))
    return LastError("starting " + cmd.program);
  // The thread handle is not used; the process handle goes to WinChild.
  CloseHandle(pi.hThread);
  // Only the child holds the write ends now, so the reads end when it does.
  out_w.reset();
  err_w.reset();
  return std::unique_ptr<Child>(
      std::make_unique<WinChild>(pi.hProcess, out_r.release(), err_r.release()));
}

std::string WindowsFolder() {
  wchar_t buf[MAX_PATH + 1];
  UINT n = GetSystemWindowsDirectoryW(buf, std::size(buf));
  // On success n is the length without the final zero; when the buffer is too small it is the size
  // needed. So n at or above the buffer's size means that nothing usable was written.
  if (n == 0 || n >= std::size(buf)) return {};
  return FromWide(std::wstring_view(buf, n));
}

std::string System32(std::string_view name) {
  std::string dir = WindowsFolder();
  if (dir.empty()) return "System32\\" + std::string(name);
  // "C:\Windows" needs the separator, a drive root such as "C:\" already has it.
  if (!dir.ends_with('\\')) dir += '\\';
  return dir + "System32\\" + std::string(name);
}

Error KillWithMe(uint32_t pid) {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.get()) return LastError();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  // The limit is set before the process joins, so it is never in the job without it.
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info))
    return LastError();
  // Both rights are needed to put a process into a job.
  Handle process(OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, pid));
  if (!process.get()) return LastError();
  // On failure the job handle is closed on return, which harms nothing as the job is still empty.
  if (!AssignProcessToJobObject(job.get(), process.get())) return LastError();
  // The job handle stays open until the program exits; closing its last
  // handle then kills every process in it.
  job.release();
  return {};
}

}  // namespace bm::winsys
