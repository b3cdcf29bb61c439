#pragma once
// Process control: start programs (with an argument list quoted for Windows
// and optional redirected standard streams, whose pipes are Pipes.h's), start
// through the shell, find processes, close their main window, kill process
// trees and wait for exit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Cancellation.h"
#include "Platform/Ownership.h"
#include "Platform/Pipes.h"

namespace halvern::platform {

// What to start. Arguments are passed one by one; the command line is built
// by the Windows quoting rules (see QuoteCommandLineArgument).
struct ProcessStartInfo {
    std::string FileName;
    std::vector<std::string> Arguments;
    std::string WorkingDirectory;  // empty: the caller's
    bool CreateNoWindow = false;
    bool RedirectStandardInput = false;
    bool RedirectStandardOutput = false;
    bool RedirectStandardError = false;
};

// One argument written so that CommandLineToArgvW and the C runtime read it
// back unchanged.
std::string QuoteCommandLineArgument(std::string_view argument);
// The program quoted, then each argument quoted, separated by blanks.
std::string BuildCommandLine(std::string_view program, const std::vector<std::string>& arguments);

// A process as a moment's identity: ids are reused, start times are not.
struct ProcessIdentity {
    int Id = 0;
    int64_t StartTicks = 0;  // as Process::StartTimeUtcTicks
    bool operator==(const ProcessIdentity&) const = default;
};

// A process handle (and, for a child started here, its redirected streams).
// Move-only; the handle is released by the destructor.
class Process {
public:
    Process() = default;
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // CreateProcessW. Only the child's ends of the redirected pipes are
    // inherited, and only by this child. Raises the platform error of the
    // start (FileNotFoundException for a missing program, ...).
    static Process Start(const ProcessStartInfo& info);
    // ShellExecuteExW without error boxes; none when the shell gave no process.
    // Raises the platform error when the shell refuses.
    static std::optional<Process> StartThroughShell(const std::string& file, const std::string& workingDirectory);
    // The process with this id on the local machine, or none when no process
    // has it. UnauthorizedAccessException when it exists but cannot be opened.
    static std::optional<Process> GetById(int processId);
    // Ids of every process of the local machine (a Toolhelp snapshot).
    static std::vector<int> EnumerateProcessIds();
    // The roots that still run and all their descendants (children found by
    // parent id and a start time not before the parent's). A process that
    // cannot be opened is left out, with its descendants.
    static std::vector<ProcessIdentity> FindProcessTrees(const std::vector<ProcessIdentity>& roots);

    bool IsValid() const noexcept { return static_cast<bool>(handle_); }
    int Id() const noexcept { return id_; }
    // Creation time in UTC as 100-ns ticks since 0001-01-01 00:00:00.
    int64_t StartTimeUtcTicks() const;
    // Full path of the main module's file (QueryFullProcessImageNameW).
    std::string MainModulePath() const;
    // Posts WM_CLOSE to the process's main window (visible, unowned, top
    // level). False when it has none or the window is disabled.
    bool CloseMainWindow() const;
    // Ends the process and every descendant (children found by parent id and
    // creation time). InvalidOperationException when the tree holds the
    // calling process; nothing is ended then.
    void KillTree() const;
    void Kill() const;
    bool HasExited() const;
    // True when the process exited within the time (kInfiniteTimeout: no limit).
    bool WaitForExit(uint32_t milliseconds) const;
    // Waits without limit; raises OperationCanceledException when the token
    // is cancelled first.
    void WaitForExit(const CancellationToken& token) const;
    // Raises InvalidOperationException while the process runs.
    int ExitCode() const;

    PipeWriter& StandardInput() noexcept { return stdin_; }
    PipeReader& StandardOutput() noexcept { return stdout_; }
    PipeReader& StandardError() noexcept { return stderr_; }

    // Releases the handle and the streams now.
    void Release() noexcept;

private:
    Process(void* handle, int id) noexcept : handle_(handle), id_(id) {}

    KernelHandle handle_;
    int id_ = 0;
    PipeWriter stdin_;
    PipeReader stdout_;
    PipeReader stderr_;
};

// Start time of a process as the caller passes it to another process:
// FILETIME ticks + 504911232000000000.
constexpr int64_t kFileTimeToDotNetTicks = 504911232000000000LL;

}  // namespace halvern::platform
