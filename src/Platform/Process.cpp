#include "Platform/Process.h"

// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "Platform/Errors.h"
#include "Platform/Text.h"

namespace halvern::platform {

namespace {

// Children must not inherit the pipe ends of a sibling started at the same
// moment; the handle list below says so, and this lock covers systems that
// ignore it.
std::mutex g_startLock;

int64_t FileTimeTicks(const FILETIME& time) noexcept {
    return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

struct SnapshotEntry {
    DWORD id;
    DWORD parentId;
};

std::vector<SnapshotEntry> TakeSnapshot() {
    const HANDLE taken = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (taken == INVALID_HANDLE_VALUE) ThrowWin32Error(GetLastError(), "Cannot list the processes");
    const KernelHandle snapshot(taken);
    std::vector<SnapshotEntry> entries;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    if (Process32FirstW(snapshot.Get(), &entry)) {
        do {
            entries.push_back({entry.th32ProcessID, entry.th32ParentProcessID});
        } while (Process32NextW(snapshot.Get(), &entry));
    }
    return entries;
}

// An inheritable duplicate of one of this process's standard handles; none
// when the process has none.
KernelHandle InheritableCopyOf(DWORD which) {
    KernelHandle copy;
    const HANDLE own = GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) return copy;
    DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), copy.Put(), 0, TRUE, DUPLICATE_SAME_ACCESS);
    return copy;
}

HANDLE OpenForControl(DWORD id, DWORD& error) noexcept {
    static constexpr DWORD kAccess[] = {
        SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
        SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
        PROCESS_QUERY_LIMITED_INFORMATION,
    };
    error = ERROR_SUCCESS;
    for (DWORD access : kAccess) {
        HANDLE handle = OpenProcess(access, FALSE, id);
        if (handle != nullptr) return handle;
        error = GetLastError();
        if (error != ERROR_ACCESS_DENIED) return nullptr;
    }
    return nullptr;
}

std::string QuoteProgram(std::string_view program) {
    // The program name is read up to the next quote, without escapes.
    return "\"" + std::string(program) + "\"";
}

}  // namespace

// --- Command line -----------------------------------------------------------

std::string QuoteCommandLineArgument(std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(argument);
    }
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

std::string BuildCommandLine(std::string_view program, const std::vector<std::string>& arguments) {
    std::string line = QuoteProgram(program);
    for (const std::string& argument : arguments) {
        line += ' ';
        line += QuoteCommandLineArgument(argument);
    }
    return line;
}

// --- Process ------------------------------------------------------------------

Process::~Process() { Release(); }

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        Release();
        handle_ = std::move(other.handle_);
        id_ = std::exchange(other.id_, 0);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

void Process::Release() noexcept {
    stdin_.Close();
    stdout_.Close();
    stderr_.Close();
    handle_.Reset();
}

Process Process::Start(const ProcessStartInfo& info) {
    if (info.FileName.empty()) throw ArgumentException("No program to start.");
    std::wstring commandLine = ToWide(BuildCommandLine(info.FileName, info.Arguments));
    const std::wstring workingDirectory = ToWide(info.WorkingDirectory);
    const bool redirect = info.RedirectStandardInput || info.RedirectStandardOutput || info.RedirectStandardError;

    std::lock_guard<std::mutex> lock(g_startLock);
    // Child ends: inheritable, closed here once the child has them.
    KernelHandle childIn, childOut, childErr;
    KernelHandle ownIn, ownOut, ownErr;
    // A stream that is not redirected is this process's own, passed on.
    const auto connect = [](bool redirected, PipeDirection direction, DWORD own, KernelHandle& childEnd,
                            KernelHandle& ownEnd) {
        if (!redirected) {
            childEnd = InheritableCopyOf(own);
            return;
        }
        ChildPipe pipe = CreateChildPipe(direction);
        childEnd = std::move(pipe.childEnd);
        ownEnd = std::move(pipe.ownEnd);
    };
    if (redirect) {
        connect(info.RedirectStandardInput, PipeDirection::ToChild, STD_INPUT_HANDLE, childIn, ownIn);
        connect(info.RedirectStandardOutput, PipeDirection::FromChild, STD_OUTPUT_HANDLE, childOut, ownOut);
        connect(info.RedirectStandardError, PipeDirection::FromChild, STD_ERROR_HANDLE, childErr, ownErr);
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    std::vector<HANDLE> inherited;
    std::vector<char> attributeStorage;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    if (info.CreateNoWindow) flags |= CREATE_NO_WINDOW;
    if (redirect) {
        startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = childIn.Get();
        startup.StartupInfo.hStdOutput = childOut.Get();
        startup.StartupInfo.hStdError = childErr.Get();
        for (HANDLE h : {childIn.Get(), childOut.Get(), childErr.Get()}) {
            if (h != nullptr && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) {
                inherited.push_back(h);
            }
        }
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributeStorage.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStorage.data());
        if (!inherited.empty() && InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                          inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
                startup.lpAttributeList = list;
                flags |= EXTENDED_STARTUPINFO_PRESENT;
            } else {
                DeleteProcThreadAttributeList(list);
            }
        }
    }

    PROCESS_INFORMATION created{};
    const BOOL ok = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, redirect && !inherited.empty(), flags,
                                   nullptr, workingDirectory.empty() ? nullptr : workingDirectory.c_str(),
                                   &startup.StartupInfo, &created);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (startup.lpAttributeList != nullptr) DeleteProcThreadAttributeList(startup.lpAttributeList);
    if (!ok) ThrowWin32Error(error, "Cannot start the program", info.FileName);
    CloseHandle(created.hThread);

    Process process(created.hProcess, static_cast<int>(created.dwProcessId));
    if (info.RedirectStandardInput) process.stdin_ = PipeWriter(ownIn.Release());
    if (info.RedirectStandardOutput) process.stdout_ = PipeReader(ownOut.Release());
    if (info.RedirectStandardError) process.stderr_ = PipeReader(ownErr.Release());
    return process;
}

std::optional<Process> Process::StartThroughShell(const std::string& file, const std::string& workingDirectory) {
    const std::wstring wideFile = ToWide(file);
    const std::wstring wideDirectory = ToWide(workingDirectory);
    // The shell wants a single-threaded apartment on the calling thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW execute{};
    execute.cbSize = sizeof(execute);
    // Without FLAG_NO_UI a failure shows a message box and blocks this thread.
    execute.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    execute.lpFile = wideFile.c_str();
    execute.lpDirectory = wideDirectory.empty() ? nullptr : wideDirectory.c_str();
    execute.nShow = SW_SHOWNORMAL;
    const BOOL ok = ShellExecuteExW(&execute);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (SUCCEEDED(com)) CoUninitialize();
    if (!ok) ThrowWin32Error(error != ERROR_SUCCESS ? error : ERROR_NO_ASSOCIATION, "Cannot start the program", file);
    if (execute.hProcess == nullptr) return std::nullopt;
    return Process(execute.hProcess, static_cast<int>(GetProcessId(execute.hProcess)));
}

std::optional<Process> Process::GetById(int processId) {
    if (processId <= 0) return std::nullopt;
    DWORD error = ERROR_SUCCESS;
    HANDLE handle = OpenForControl(static_cast<DWORD>(processId), error);
    if (handle != nullptr) return Process(handle, processId);
    if (error == ERROR_INVALID_PARAMETER) return std::nullopt;
    ThrowWin32Error(error, "Cannot open the process " + std::to_string(processId));
}

std::vector<int> Process::EnumerateProcessIds() {
    std::vector<int> ids;
    for (const SnapshotEntry& entry : TakeSnapshot()) {
        if (entry.id != 0) ids.push_back(static_cast<int>(entry.id));
    }
    return ids;
}

std::vector<ProcessIdentity> Process::FindProcessTrees(const std::vector<ProcessIdentity>& roots) {
    std::vector<ProcessIdentity> found;
    if (roots.empty()) return found;
    std::unordered_multimap<DWORD, DWORD> children;
    for (const SnapshotEntry& entry : TakeSnapshot()) {
        if (entry.id != 0 && entry.id != entry.parentId) children.emplace(entry.parentId, entry.id);
    }
    const auto startOf = [](DWORD id) -> std::optional<int64_t> {
        DWORD error = ERROR_SUCCESS;
        HANDLE handle = OpenForControl(id, error);
        if (handle == nullptr) return std::nullopt;
        const Process process(handle, static_cast<int>(id));
        try {
            return process.StartTimeUtcTicks();
        } catch (const Exception&) {
            return std::nullopt;
        }
    };
    std::deque<ProcessIdentity> pending;
    for (const ProcessIdentity& root : roots) {
        if (root.Id > 0 && startOf(static_cast<DWORD>(root.Id)) == root.StartTicks) pending.push_back(root);
    }
    while (!pending.empty()) {
        const ProcessIdentity parent = pending.front();
        pending.pop_front();
        if (std::find(found.begin(), found.end(), parent) != found.end()) continue;
        found.push_back(parent);
        auto range = children.equal_range(static_cast<DWORD>(parent.Id));
        for (auto it = range.first; it != range.second; ++it) {
            const std::optional<int64_t> start = startOf(it->second);
            if (start && *start >= parent.StartTicks) pending.push_back({static_cast<int>(it->second), *start});
        }
    }
    return found;
}

int64_t Process::StartTimeUtcTicks() const {
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (!GetProcessTimes(handle_.Get(), &creation, &exit, &kernel, &user)) {
        ThrowWin32Error(GetLastError(), "Cannot read the start time of process " + std::to_string(id_));
    }
    return FileTimeTicks(creation) + kFileTimeToDotNetTicks;
}

std::string Process::MainModulePath() const {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD size = static_cast<DWORD>(buffer.size());
        if (QueryFullProcessImageNameW(handle_.Get(), 0, buffer.data(), &size)) {
            buffer.resize(size);
            return ToUtf8(buffer);
        }
        const DWORD error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= 32768) {
            ThrowWin32Error(error, "Cannot read the program of process " + std::to_string(id_));
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool Process::CloseMainWindow() const {
    struct Search {
        DWORD id;
        HWND found;
    } search{static_cast<DWORD>(id_), nullptr};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner == s->id && GetWindow(window, GW_OWNER) == nullptr && IsWindowVisible(window)) {
                s->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (search.found == nullptr) return false;
    if ((GetWindowLongW(search.found, GWL_STYLE) & WS_DISABLED) != 0) return false;
    return PostMessageW(search.found, WM_CLOSE, 0, 0) != FALSE;
}

void Process::Kill() const {
    if (TerminateProcess(handle_.Get(), static_cast<UINT>(-1))) return;
    const DWORD error = GetLastError();
    if (HasExited()) return;
    ThrowWin32Error(error, "Cannot end process " + std::to_string(id_));
}

void Process::KillTree() const {
    // Descendants by parent id; a child that started before its parent holds
    // a reused parent id and is not part of the tree.
    const std::vector<SnapshotEntry> entries = TakeSnapshot();
    std::unordered_multimap<DWORD, DWORD> children;
    for (const SnapshotEntry& entry : entries) {
        if (entry.id != 0 && entry.id != entry.parentId) children.emplace(entry.parentId, entry.id);
    }
    const DWORD self = GetCurrentProcessId();
    if (static_cast<DWORD>(id_) == self) {
        throw InvalidOperationException("The process tree holds the calling process.");
    }
    std::vector<Process> tree;
    std::deque<std::pair<DWORD, int64_t>> pending{{static_cast<DWORD>(id_), StartTimeUtcTicks()}};
    while (!pending.empty()) {
        const auto [parent, parentStart] = pending.front();
        pending.pop_front();
        auto range = children.equal_range(parent);
        for (auto it = range.first; it != range.second; ++it) {
            DWORD error = ERROR_SUCCESS;
            HANDLE handle = OpenForControl(it->second, error);
            if (handle == nullptr) continue;
            Process child(handle, static_cast<int>(it->second));
            int64_t childStart = 0;
            try {
                childStart = child.StartTimeUtcTicks();
            } catch (const Exception&) {
                continue;
            }
            if (childStart < parentStart) continue;
            if (it->second == self) throw InvalidOperationException("The process tree holds the calling process.");
            pending.emplace_back(it->second, childStart);
            tree.push_back(std::move(child));
        }
    }
    std::exception_ptr first;
    try {
        Kill();
    } catch (...) {
        first = std::current_exception();
    }
    for (const Process& member : tree) {
        try {
            member.Kill();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

bool Process::HasExited() const { return WaitForExit(0); }

bool Process::WaitForExit(uint32_t milliseconds) const {
    const DWORD result = WaitForSingleObject(handle_.Get(), milliseconds);
    if (result == WAIT_OBJECT_0) return true;
    if (result == WAIT_TIMEOUT) return false;
    ThrowWin32Error(GetLastError(), "Cannot wait for process " + std::to_string(id_));
}

void Process::WaitForExit(const CancellationToken& token) const {
    if (!token.CanBeCanceled()) {
        WaitForExit(kInfiniteTimeout);
        return;
    }
    const KernelHandle cancelled(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!cancelled) ThrowWin32Error(GetLastError(), "Cannot create an event");
    DWORD result = 0;
    {
        HANDLE event = cancelled.Get();
        CancellationRegistration registration = token.Register([event] { SetEvent(event); });
        const HANDLE handles[] = {handle_.Get(), event};
        result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    }
    if (result == WAIT_OBJECT_0) return;
    if (result == WAIT_OBJECT_0 + 1) throw OperationCanceledException("The operation was canceled.");
    ThrowWin32Error(GetLastError(), "Cannot wait for process " + std::to_string(id_));
}

int Process::ExitCode() const {
    if (!HasExited()) throw InvalidOperationException("Process " + std::to_string(id_) + " has not exited.");
    DWORD code = 0;
    if (!GetExitCodeProcess(handle_.Get(), &code)) {
        ThrowWin32Error(GetLastError(), "Cannot read the exit code of process " + std::to_string(id_));
    }
    return static_cast<int>(code);
}

}  // namespace halvern::platform
