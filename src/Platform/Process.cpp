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

#include "Platform/Errors.h"
#include "Platform/Text.h"

namespace halvern::platform {

namespace {

// Children must not inherit the pipe ends of a sibling started at the same
// moment; the handle list below says so, and this lock covers systems that
// ignore it.
std::mutex g_startLock;

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
    ~Handle() { Reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE Get() const noexcept { return handle_; }
    HANDLE* Out() noexcept { return &handle_; }
    HANDLE Detach() noexcept {
        HANDLE h = handle_;
        handle_ = nullptr;
        return h;
    }
    void Reset() noexcept {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

void CloseIfOpen(void*& handle) noexcept {
    if (handle != nullptr) {
        CloseHandle(static_cast<HANDLE>(handle));
        handle = nullptr;
    }
}

UINT OutputCodePage() noexcept {
    const UINT console = GetConsoleOutputCP();
    return console != 0 ? console : GetACP();
}

UINT InputCodePage() noexcept {
    const UINT console = GetConsoleCP();
    return console != 0 ? console : GetACP();
}

std::string FromCodePage(UINT codePage, std::string_view bytes) {
    if (bytes.empty()) return {};
    if (codePage == CP_UTF8) return ToUtf8(ToWide(bytes));
    const int length = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (length <= 0) return ToUtf8(ToWide(bytes));
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), length);
    return ToUtf8(wide);
}

std::string ToCodePage(UINT codePage, std::string_view utf8) {
    if (utf8.empty() || codePage == CP_UTF8) return std::string(utf8);
    const std::wstring wide = ToWide(utf8);
    const int length =
        WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (length <= 0) return std::string(utf8);
    std::string bytes(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(), length, nullptr,
                        nullptr);
    return bytes;
}

int64_t FileTimeTicks(const FILETIME& time) noexcept {
    return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

struct SnapshotEntry {
    DWORD id;
    DWORD parentId;
};

std::vector<SnapshotEntry> TakeSnapshot() {
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot.Get() == INVALID_HANDLE_VALUE) {
        snapshot.Detach();
        ThrowWin32Error(GetLastError(), "Cannot list the processes");
    }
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

// --- PipeReader ---------------------------------------------------------------

PipeReader::~PipeReader() { Close(); }

PipeReader::PipeReader(PipeReader&& other) noexcept { *this = std::move(other); }

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = other.handle_;
        other.handle_ = nullptr;
        buffer_ = std::move(other.buffer_);
        position_ = other.position_;
        started_ = other.started_;
        ended_ = other.ended_;
        skipLineFeed_ = other.skipLineFeed_;
        encoding_ = other.encoding_;
        stop_ = other.stop_;
    }
    return *this;
}

void PipeReader::Close() noexcept { CloseIfOpen(handle_); }

namespace {
bool IsEndOfPipe(DWORD error) noexcept {
    return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF || error == ERROR_PIPE_NOT_CONNECTED;
}
// How often a stoppable reader looks for new output once the pipe has gone
// quiet. Right after a read it looks again at once and then backs off: a
// writer that waited for its last piece to be read (a flushed line) writes
// the next one straight away, and a full poll per line would throttle it.
constexpr uint32_t kStoppableReadPollMs = 10;
}  // namespace

// For a stoppable reader: waits until the pipe holds data (its amount in
// available) and answers true, or answers false at the end of the stream or
// once the stop is cancelled. A blocking read could not be ended that way.
bool PipeReader::WaitForData(unsigned long& available) {
    uint32_t pollMs = 0;
    for (;;) {
        if (stop_.IsCancellationRequested()) return false;
        DWORD held = 0;
        if (!PeekNamedPipe(static_cast<HANDLE>(handle_), nullptr, 0, nullptr, &held, nullptr)) {
            const DWORD error = GetLastError();
            if (IsEndOfPipe(error)) return false;
            ThrowWin32Error(error, "Cannot read from the child process");
        }
        if (held > 0) {
            available = held;
            return true;
        }
        if (pollMs > 0) stop_.WaitForCancellation(pollMs);
        pollMs = std::min(std::max(pollMs * 2, 1u), kStoppableReadPollMs);
    }
}

// Appends the next chunk; false at the end of the stream.
bool PipeReader::Fill() {
    if (ended_) return false;
    if (position_ > 0) {
        buffer_.erase(0, position_);
        position_ = 0;
    }
    char chunk[4096];
    for (;;) {
        DWORD wanted = sizeof(chunk);
        if (stop_.CanBeCanceled()) {
            unsigned long available = 0;
            if (!WaitForData(available)) {
                ended_ = true;
                return false;
            }
            wanted = std::min<DWORD>(wanted, static_cast<DWORD>(available));
        }
        DWORD read = 0;
        if (!ReadFile(static_cast<HANDLE>(handle_), chunk, wanted, &read, nullptr)) {
            const DWORD error = GetLastError();
            if (IsEndOfPipe(error)) {
                ended_ = true;
                return false;
            }
            ThrowWin32Error(error, "Cannot read from the child process");
        }
        if (read == 0) continue;  // a zero-length write, not the end
        buffer_.append(chunk, read);
        return true;
    }
}

std::string PipeReader::Decode(std::string_view bytes) const {
    switch (encoding_) {
        case 1:
            return ToUtf8(ToWide(bytes));
        case 2:
        case 3: {
            std::wstring wide;
            wide.reserve(bytes.size() / 2);
            for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
                const auto a = static_cast<unsigned char>(bytes[i]);
                const auto b = static_cast<unsigned char>(bytes[i + 1]);
                wide += static_cast<wchar_t>(encoding_ == 2 ? (a | (b << 8)) : ((a << 8) | b));
            }
            return ToUtf8(wide);
        }
        default:
            return FromCodePage(OutputCodePage(), bytes);
    }
}

// A byte-order mark at the start selects the encoding.
void PipeReader::DetectEncoding() {
    if (started_) return;
    for (;;) {
        const std::string_view head(buffer_);
        const bool mayBeMark = (!head.empty() && head.size() < 3 && head[0] == '\xEF') ||
                               (head.size() < 2 && (head.empty() || head[0] == '\xFF' || head[0] == '\xFE'));
        if (!mayBeMark || !Fill()) break;
    }
    const std::string_view head(buffer_);
    if (head.substr(0, 3) == "\xEF\xBB\xBF") {
        encoding_ = 1;
        position_ = 3;
    } else if (head.substr(0, 2) == "\xFF\xFE") {
        encoding_ = 2;
        position_ = 2;
    } else if (head.substr(0, 2) == "\xFE\xFF") {
        encoding_ = 3;
        position_ = 2;
    }
    started_ = true;
}

std::optional<std::string> PipeReader::ReadLine() {
    if (handle_ == nullptr) throw ObjectDisposedException("The stream is closed.");
    DetectEncoding();
    const size_t unit = encoding_ >= 2 ? 2 : 1;
    std::string line;
    bool any = false;
    for (;;) {
        if (buffer_.size() - position_ < unit) {
            if (!Fill()) {
                if (!any) return std::nullopt;
                return Decode(line);
            }
            continue;
        }
        unsigned value = static_cast<unsigned char>(buffer_[position_]);
        if (unit == 2) {
            const unsigned next = static_cast<unsigned char>(buffer_[position_ + 1]);
            value = encoding_ == 2 ? (value | (next << 8)) : ((value << 8) | next);
        }
        const size_t at = position_;
        position_ += unit;
        if (skipLineFeed_) {
            skipLineFeed_ = false;
            if (value == '\n') continue;
        }
        if (value == '\n') return Decode(line);
        if (value == '\r') {
            skipLineFeed_ = true;
            return Decode(line);
        }
        any = true;
        line.append(buffer_, at, unit);
    }
}

std::string PipeReader::ReadToEnd() {
    std::string text;
    bool first = true;
    while (auto line = ReadLine()) {
        if (!first) text += "\r\n";
        text += *line;
        first = false;
    }
    return text;
}

std::string PipeReader::ReadToEndKeepingLast(size_t maxBytes) {
    if (handle_ == nullptr) throw ObjectDisposedException("The stream is closed.");
    DetectEncoding();
    const size_t unit = encoding_ >= 2 ? 2 : 1;
    maxBytes -= maxBytes % unit;
    bool cut = false;
    const auto keepLast = [&] {
        const size_t held = buffer_.size() - position_;
        if (held <= maxBytes) return;
        const size_t drop = held - maxBytes;
        position_ += drop - drop % unit;  // whole code units only
        cut = true;
    };
    keepLast();
    while (Fill()) keepLast();
    size_t from = position_;
    // A UTF-8 character cut by the limit is dropped whole.
    const bool utf8 = encoding_ == 1 || (encoding_ == 0 && OutputCodePage() == CP_UTF8);
    if (cut && utf8) {
        while (from < buffer_.size() && (static_cast<unsigned char>(buffer_[from]) & 0xC0) == 0x80) ++from;
    }
    std::string text = Decode(std::string_view(buffer_).substr(from));
    buffer_.clear();
    position_ = 0;
    return text;
}

// --- PipeWriter ---------------------------------------------------------------

PipeWriter::~PipeWriter() { Close(); }

PipeWriter::PipeWriter(PipeWriter&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

void PipeWriter::Close() noexcept { CloseIfOpen(handle_); }

void PipeWriter::WriteLine(std::string_view line) {
    if (handle_ == nullptr) throw ObjectDisposedException("The stream is closed.");
    const std::string bytes = ToCodePage(InputCodePage(), line) + "\r\n";
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        if (!WriteFile(static_cast<HANDLE>(handle_), bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                       &written, nullptr)) {
            ThrowWin32Error(GetLastError(), "Cannot write to the child process");
        }
        done += written;
    }
}

// --- Process ------------------------------------------------------------------

Process::~Process() { Release(); }

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        Release();
        handle_ = other.handle_;
        id_ = other.id_;
        other.handle_ = nullptr;
        other.id_ = 0;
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
    CloseIfOpen(handle_);
}

Process Process::Start(const ProcessStartInfo& info) {
    if (info.FileName.empty()) throw ArgumentException("No program to start.");
    std::wstring commandLine = ToWide(BuildCommandLine(info.FileName, info.Arguments));
    const std::wstring workingDirectory = ToWide(info.WorkingDirectory);
    const bool redirect = info.RedirectStandardInput || info.RedirectStandardOutput || info.RedirectStandardError;

    std::lock_guard<std::mutex> lock(g_startLock);
    // Child ends: inheritable, closed here once the child has them.
    Handle childIn, childOut, childErr;
    Handle parentIn, parentOut, parentErr;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    auto makePipe = [&](Handle& readEnd, Handle& writeEnd) {
        if (!CreatePipe(readEnd.Out(), writeEnd.Out(), &inheritable, 0)) {
            ThrowWin32Error(GetLastError(), "Cannot create a pipe");
        }
    };
    auto inheritOwn = [&](Handle& target, DWORD which) {
        HANDLE own = GetStdHandle(which);
        if (own == nullptr || own == INVALID_HANDLE_VALUE) return;
        DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), target.Out(), 0, TRUE, DUPLICATE_SAME_ACCESS);
    };
    if (redirect) {
        if (info.RedirectStandardInput) {
            makePipe(childIn, parentIn);
            SetHandleInformation(parentIn.Get(), HANDLE_FLAG_INHERIT, 0);
        } else {
            inheritOwn(childIn, STD_INPUT_HANDLE);
        }
        if (info.RedirectStandardOutput) {
            makePipe(parentOut, childOut);
            SetHandleInformation(parentOut.Get(), HANDLE_FLAG_INHERIT, 0);
        } else {
            inheritOwn(childOut, STD_OUTPUT_HANDLE);
        }
        if (info.RedirectStandardError) {
            makePipe(parentErr, childErr);
            SetHandleInformation(parentErr.Get(), HANDLE_FLAG_INHERIT, 0);
        } else {
            inheritOwn(childErr, STD_ERROR_HANDLE);
        }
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
    if (info.RedirectStandardInput) process.stdin_ = PipeWriter(parentIn.Detach());
    if (info.RedirectStandardOutput) process.stdout_ = PipeReader(parentOut.Detach());
    if (info.RedirectStandardError) process.stderr_ = PipeReader(parentErr.Detach());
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
    if (!GetProcessTimes(static_cast<HANDLE>(handle_), &creation, &exit, &kernel, &user)) {
        ThrowWin32Error(GetLastError(), "Cannot read the start time of process " + std::to_string(id_));
    }
    return FileTimeTicks(creation) + kFileTimeToDotNetTicks;
}

std::string Process::MainModulePath() const {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD size = static_cast<DWORD>(buffer.size());
        if (QueryFullProcessImageNameW(static_cast<HANDLE>(handle_), 0, buffer.data(), &size)) {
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
    if (TerminateProcess(static_cast<HANDLE>(handle_), static_cast<UINT>(-1))) return;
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
    const DWORD result = WaitForSingleObject(static_cast<HANDLE>(handle_), milliseconds);
    if (result == WAIT_OBJECT_0) return true;
    if (result == WAIT_TIMEOUT) return false;
    ThrowWin32Error(GetLastError(), "Cannot wait for process " + std::to_string(id_));
}

void Process::WaitForExit(const CancellationToken& token) const {
    if (!token.CanBeCanceled()) {
        WaitForExit(kInfiniteTimeout);
        return;
    }
    Handle cancelled(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (cancelled.Get() == nullptr) ThrowWin32Error(GetLastError(), "Cannot create an event");
    DWORD result = 0;
    {
        HANDLE event = cancelled.Get();
        CancellationRegistration registration = token.Register([event] { SetEvent(event); });
        const HANDLE handles[] = {static_cast<HANDLE>(handle_), event};
        result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    }
    if (result == WAIT_OBJECT_0) return;
    if (result == WAIT_OBJECT_0 + 1) throw OperationCanceledException("The operation was canceled.");
    ThrowWin32Error(GetLastError(), "Cannot wait for process " + std::to_string(id_));
}

int Process::ExitCode() const {
    if (!HasExited()) throw InvalidOperationException("Process " + std::to_string(id_) + " has not exited.");
    DWORD code = 0;
    if (!GetExitCodeProcess(static_cast<HANDLE>(handle_), &code)) {
        ThrowWin32Error(GetLastError(), "Cannot read the exit code of process " + std::to_string(id_));
    }
    return static_cast<int>(code);
}

}  // namespace halvern::platform
