// The Windows form of process.h: CreateProcessW with pipes, the child and
// everything it starts in a job object, so a time-out or a cancel ends the
// whole tree, as the process group does on POSIX.
#include "base/process.h"

#include <algorithm>
#include <thread>
#include <windows.h>
#include <shellapi.h>

#include "base/duration.h"
#include "base/handle_win.h"
#include "base/strings.h"
#include "base/wintext.h"

namespace quorvane::base {
namespace {

bool HasSeparator(std::string_view name) { return name.find_first_of("/\\:") != std::string_view::npos; }

bool IsFile(const std::wstring& path) {
  DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string SystemFolder() {
  wchar_t buf[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? Utf8FromWide(std::wstring_view(buf, n)) : "C:\\windows\\system32";
}

// One argument as CommandLineToArgvW and the C runtime read it back:
// quoted when it holds a blank or a quote (or is empty), backslashes doubled
// only before a quote.
std::wstring QuoteWindowsArg(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      backslashes++;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

std::string FindExecutable(const std::string& name, std::string_view path) {
  if (HasSeparator(name)) return name;
  auto wide_name = WideFromUtf8(name);
  if (!wide_name) return "";
  // A name without an extension is tried with the usual ones, as cmd.exe does.
  std::vector<std::wstring> names{*wide_name};
  if (name.find('.') == std::string::npos) {
    for (const wchar_t* ext : {L".exe", L".com", L".bat", L".cmd"}) names.push_back(*wide_name + ext);
  }
  for (auto dir : Split(path, ";")) {
    if (dir.empty()) continue;
    auto wide_dir = WideFromUtf8(dir);
    if (!wide_dir) continue;
    for (const auto& n : names) {
      std::wstring candidate = *wide_dir + L"\\" + n;
      if (IsFile(candidate)) return Utf8FromWide(candidate);
    }
  }
  return "";
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
  std::vector<std::string> out;
  for (int i = 1; i < n; i++) out.push_back(Utf8FromWide(wide[i]));
  ::LocalFree(wide);
  return out;
}

std::map<std::string, std::string> CurrentEnvironment() {
  std::map<std::string, std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
    std::string kv = Utf8FromWide(e);
    // Entries such as "=C:=C:\dir" keep the current folder of each drive.
    auto eq = kv.find('=', 1);
    if (eq == std::string::npos || kv[0] == '=') continue;
    out.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

Result<int> SpawnInGroup(const SpawnSpec& spec) {
  return Error("start " + Quote(spec.Args.empty() ? spec.Program : spec.Args[0]) +
               ": starting on descriptors is not available on Windows");
}

namespace {

// The command's environment: its own, or the caller's search path and the
// system folder, without which Windows programs (Winsock among them) do not start.
std::map<std::string, std::string> commandEnvironment(const Command& cmd) {
  if (cmd.Env) return *cmd.Env;
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : CurrentEnvironment()) {
    if (EqualFoldASCII(k, "PATH") || EqualFoldASCII(k, "SystemRoot")) env[k] = v;
  }
  return env;
}

Result<std::wstring> commandLine(const Command& cmd) {
  const std::string& name = cmd.Args[0];
  std::wstring line;
  for (std::size_t i = 0; i < cmd.Args.size(); i++) {
    auto w = WideFromUtf8(cmd.Args[i]);
    if (!w) return Error("run " + Quote(name) + ": argument " + std::to_string(i) + " is not valid UTF-8");
    if (w->find(L'\0') != std::wstring::npos) return Error("run " + Quote(name) + ": argument holds a NUL");
    if (i > 0) line.push_back(L' ');
    line += QuoteWindowsArg(*w);
  }
  return line;
}

// The environment block: sorted without regard to case, as Windows expects.
Result<std::wstring> environmentBlock(const std::map<std::string, std::string>& env, const std::string& name) {
  std::vector<std::wstring> entries;
  for (const auto& [k, v] : env) {
    auto w = WideFromUtf8(k + "=" + v);
    if (!w || k.empty() || k.find('=') != std::string::npos || w->find(L'\0') != std::wstring::npos) {
      return Error("run " + Quote(name) + ": environment variable " + Quote(k) + " cannot be passed");
    }
    entries.push_back(*w);
  }
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) block += e + L'\0';
  block.push_back(L'\0');
  return block;
}

Error stepFailed(const std::string& name, std::string_view step, DWORD err) {
  return Error("run " + Quote(name) + ": " + std::string(step) + ": " + WinErrorText(err));
}

struct childPipes {
  WinHandle out_read, out_write, in_read, in_write;
  // Standard error left out goes to the null device, as /dev/null on POSIX.
  WinHandle err_null;
};

// The child's ends are inheritable; ours are not.
Result<void> openPipes(const Command& cmd, childPipes& p) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!::CreatePipe(p.out_read.Out(), p.out_write.Out(), &inherit, 0) ||
      !::CreatePipe(p.in_read.Out(), p.in_write.Out(), &inherit, 0)) {
    return stepFailed(cmd.Args[0], "pipe", ::GetLastError());
  }
  ::SetHandleInformation(p.out_read.Get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(p.in_write.Get(), HANDLE_FLAG_INHERIT, 0);
  if (cmd.StderrToNull) {
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (nul == INVALID_HANDLE_VALUE) return stepFailed(cmd.Args[0], "open the null device", ::GetLastError());
    *p.err_null.Out() = nul;
  }
  return Ok();
}

// Starts the program suspended, puts it in the job and lets it run. Only
// the pipe ends (and the null device) reach the child, not every
// inheritable handle some library opened.
Result<WinHandle> startInJob(const std::string& name, const std::wstring& program, std::wstring& line,
                             std::wstring& block, const std::wstring& dir, childPipes& p, const WinHandle& job) {
  std::vector<HANDLE> inherited = {p.in_read.Get(), p.out_write.Get()};
  if (p.err_null.Valid()) inherited.push_back(p.err_null.Get());
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return stepFailed(name, "attributes", ::GetLastError());
  }
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                              inherited.size() * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = p.in_read.Get();
  si.StartupInfo.hStdOutput = p.out_write.Get();
  si.StartupInfo.hStdError = p.err_null.Valid() ? p.err_null.Get() : p.out_write.Get();
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  BOOL started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                  CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW |
                                      EXTENDED_STARTUPINFO_PRESENT,
                                  block.data(), dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  DWORD start_err = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!started) return Error("start " + Quote(name) + ": " + WinErrorText(start_err));
  WinHandle process(pi.hProcess), thread(pi.hThread);
  if (!::AssignProcessToJobObject(job.Get(), process.Get())) {
    DWORD err = ::GetLastError();
    ::TerminateProcess(process.Get(), 1);
    return stepFailed(name, "job object", err);
  }
  ::ResumeThread(thread.Get());
  return process;
}

struct childEnd {
  bool timed_out = false;
  bool exited = false;
};

// Until the output is closed and the child has exited: its children may
// hold the output open after it exits, and it may run on after closing it.
childEnd waitForChild(const Command& cmd, HANDLE cancelled, HANDLE process, HANDLE out_done) {
  auto deadline = cmd.Timeout.count() > 0 ? std::optional(std::chrono::steady_clock::now() + cmd.Timeout) : std::nullopt;
  childEnd end;
  bool output_done = false;
  while (!end.exited || !output_done) {
    HANDLE waits[3];
    DWORD count = 0;
    waits[count++] = cancelled;
    DWORD process_at = end.exited ? MAXDWORD : count;
    if (!end.exited) waits[count++] = process;
    DWORD output_at = output_done ? MAXDWORD : count;
    if (!output_done) waits[count++] = out_done;
    DWORD wait_ms = INFINITE;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        end.timed_out = true;
        break;
      }
      wait_ms = static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
    }
    DWORD r = ::WaitForMultipleObjects(count, waits, FALSE, wait_ms);
    if (r == WAIT_TIMEOUT) continue;
    if (r == WAIT_FAILED || r == WAIT_OBJECT_0) break;
    DWORD at = r - WAIT_OBJECT_0;
    if (at == process_at) end.exited = true;
    if (at == output_at) output_done = true;
  }
  return end;
}

}  // namespace

Result<CommandResult> RunCommand(const Context& ctx, const Command& cmd) {
  if (cmd.Args.empty()) return Error("run command: no program given");
  QV_RETURN_IF_ERROR(ctx.Check());
  const std::string& name = cmd.Args[0];
  std::map<std::string, std::string> env = commandEnvironment(cmd);
  std::string path_value = SystemFolder();
  for (const auto& [k, v] : env) {
    if (EqualFoldASCII(k, "PATH")) path_value = v;
  }
  std::string program = FindExecutable(name, path_value);
  if (program.empty()) {
    return Error("run " + Quote(name) + ": executable file not found in %PATH%").Tag(ErrCommandNotFound);
  }
  QV_ASSIGN_OR_RETURN(std::wstring line, commandLine(cmd));
  QV_ASSIGN_OR_RETURN(std::wstring block, environmentBlock(env, name));
  auto wide_program = WideFromUtf8(program);
  if (!wide_program) return Error("run " + Quote(name) + ": program path is not valid UTF-8");
  std::wstring dir;
  if (!cmd.Dir.empty()) dir = cmd.Dir.native();

  childPipes pipes;
  QV_RETURN_IF_ERROR(openPipes(cmd, pipes));
  // The job holds the child and everything it starts, as the process group
  // does on POSIX; like the group, it outlives us when we end.
  WinHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.Valid()) return stepFailed(name, "job object", ::GetLastError());
  QV_ASSIGN_OR_RETURN(WinHandle process, startInJob(name, *wide_program, line, block, dir, pipes, job));
  pipes.out_write.Close();
  pipes.in_read.Close();
  pipes.err_null.Close();

  // Anonymous pipes have no waiting with a time-out: a thread each reads the
  // output and writes the input, and signals when it is done.
  CommandResult result;
  WinHandle out_done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  WinHandle in_done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  WinHandle cancelled(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!out_done.Valid() || !in_done.Valid() || !cancelled.Valid()) {
    ::TerminateJobObject(job.Get(), 1);
    return stepFailed(name, "event", ::GetLastError());
  }
  std::thread reader([&] {
    char buf[16384];
    DWORD n = 0;
    while (::ReadFile(pipes.out_read.Get(), buf, sizeof buf, &n, nullptr) && n > 0) {
      std::size_t room = cmd.MaxOutput > result.Output.size() ? cmd.MaxOutput - result.Output.size() : 0;
      std::size_t take = std::min<std::size_t>(room, n);
      result.Output.append(buf, take);
      if (take < n) result.OutputTruncated = true;
    }
    // Every writer closed: the tree is done writing.
    ::SetEvent(out_done.Get());
  });
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < cmd.Stdin.size()) {
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(cmd.Stdin.size() - off, 1u << 16));
      DWORD wrote = 0;
      if (!::WriteFile(pipes.in_write.Get(), cmd.Stdin.data() + off, chunk, &wrote, nullptr)) break;
      off += wrote;
    }
    pipes.in_write.Close();
    ::SetEvent(in_done.Get());
  });
  auto reg = ctx.OnDone([&] { ::SetEvent(cancelled.Get()); });
  auto [timed_out, exited] = waitForChild(cmd, cancelled.Get(), process.Get(), out_done.Get());
  reg.Reset();
  // Whatever the tree left running goes with it: on a time-out or a cancel,
  // a child still running when the loop ended, and a process of the tree
  // that holds the input open unread (the writer would wait on it forever).
  const bool input_stuck = ::WaitForSingleObject(in_done.Get(), 0) != WAIT_OBJECT_0;
  if (ctx.Done() || timed_out || !exited || input_stuck) ::TerminateJobObject(job.Get(), 1);
  ::WaitForSingleObject(process.Get(), INFINITE);
  reader.join();
  writer.join();
  DWORD code = 0;
  if (::GetExitCodeProcess(process.Get(), &code)) result.ExitCode = static_cast<int>(code);
  if (timed_out) {
    return Error("run " + Quote(name) + ": timed out after " + FormatDuration(cmd.Timeout)).Tag(ErrCommandTimeout);
  }
  if (auto err = ctx.Err()) return Wrap("run " + Quote(name), *err);
  return result;
}

}  // namespace quorvane::base
