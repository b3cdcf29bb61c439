// Scriptable stand-in for the installer, the stable launcher, the browser and
// the workers. The executables built from this file differ only in their
// version resources (TestInstaller*.rc).
//
// Script: the file "<own full path>.script" beside the executable when it
// exists (so a copied launcher or worker can behave differently from the
// installer that made it), else the file named by the environment variable
// HALVERN_TEST_INSTALLER_SCRIPT. No script: exit 0 at once. One command per
// line; the first blank separates the command from its argument; empty lines
// and lines starting with '#' are skipped; a trailing CR is dropped. Texts are
// written as the script's bytes. Running off the end exits with 0.
//
//   print <text>          a line (text + CR LF) to standard output, flushed
//   stderr <text>         a line to standard error, flushed
//   stderr-fill <bytes>   that many bytes to standard error, in lines ended by
//                         LF alone
//   sleep <ms>            wait
//   await <path>          wait until <path> exists (a test's go-ahead), at most
//                         two minutes
//   expect <line>         read standard input until exactly that line arrives
//                         (CR LF removed); end of input first: exit 3
//   expect-any            take the next input line and print "received <line>";
//                         end of input: the line is "<eof>"
//   if-input <line> <cmd> run <cmd> (a whole command) only when the last line
//                         taken by expect/expect-any equals <line>
//   on-input <line> <code> from now on, whenever <line> arrives on standard
//                         input (also during sleep), exit with <code> at once
//   log-input <path>      append every later input line to <path> as it arrives
//   write <path> <text>   create or replace <path> with text + LF
//   append <path> <text>  append text + LF to <path>
//   copy-self <path>      copy this executable to <path> (replacing it)
//   overwrite <path> <record>  try to open <path> for writing and replace its
//                         content; write "ok" or "error <code>" + LF to <record>
//   spawn <path>          start the program <path>, handing it this program's
//                         standard handles; do not wait for it
//   record-args <path>    write argv[1..], one argument per line (LF), to <path>
//   record-cwd <path>     write the working directory + LF to <path>
//   record-pid <path>     write the process id + LF to <path>
//   exit <code>           end with that exit code (signed decimal)
//
// Standard input is read only once a script uses expect, expect-any, on-input
// or log-input: an installer whose input is not redirected must not take lines
// from a handle it merely inherited.
#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Text.h"
#include "ProcessStartRetry.h"

namespace {

using halvern::platform::ToUtf8;
using halvern::platform::ToWide;

std::mutex g_mutex;
std::condition_variable g_arrived;
std::deque<std::string> g_lines;
bool g_inputEnded = false;
bool g_readerStarted = false;
std::map<std::string, int> g_exitOnInput;
std::string g_inputLog;
std::string g_lastInput;

void WriteLine(DWORD which, const std::string& text) {
    const std::string line = text + "\r\n";
    DWORD written = 0;
    HANDLE handle = GetStdHandle(which);
    WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    FlushFileBuffers(handle);
}

// Several programs of one test may append to one file at once (two stubs
// each opening an installer). Wine does not keep concurrent appends whole, so
// each append shuts other writers out (readers may stay) and waits its turn.
void AppendToFile(const std::string& path, const std::string& text) {
    const std::wstring name = ToWide(path);
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int tries = 0; tries < 1000; ++tries) {
        file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION) break;
        Sleep(10);
    }
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    if (SetFilePointer(file, 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER) {
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
    CloseHandle(file);
}

// Written beside and moved into place, so that a test that sees the file
// never reads it half-written.
void ReplaceFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".writing";
    {
        std::ofstream out(ToWide(temporary).c_str(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    if (!MoveFileExW(ToWide(temporary).c_str(), ToWide(path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileW(ToWide(temporary).c_str());
        std::ofstream out(ToWide(path).c_str(), std::ios::binary | std::ios::trunc);
        out << text;
    }
}

void TakeInputLine(std::string line) {
    std::lock_guard lock(g_mutex);
    if (!g_inputLog.empty()) AppendToFile(g_inputLog, line + "\n");
    const auto rule = g_exitOnInput.find(line);
    if (rule != g_exitOnInput.end()) {
        std::fflush(nullptr);
        ExitProcess(static_cast<UINT>(rule->second));
    }
    g_lines.push_back(std::move(line));
    g_arrived.notify_all();
}

void ReadInput() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    std::string pending;
    char buffer[512];
    DWORD read = 0;
    while (ReadFile(input, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        for (DWORD i = 0; i < read; ++i) {
            if (buffer[i] == '\n') {
                if (!pending.empty() && pending.back() == '\r') pending.pop_back();
                TakeInputLine(std::move(pending));
                pending.clear();
            } else {
                pending.push_back(buffer[i]);
            }
        }
    }
    if (!pending.empty()) {
        if (pending.back() == '\r') pending.pop_back();
        TakeInputLine(std::move(pending));
    }
    std::lock_guard lock(g_mutex);
    g_inputEnded = true;
    g_arrived.notify_all();
}

void StartReader() {
    std::lock_guard lock(g_mutex);
    if (g_readerStarted) return;
    g_readerStarted = true;
    std::thread(ReadInput).detach();
}

// The next input line, or none at the end of input.
bool NextInputLine(std::string& line) {
    StartReader();
    std::unique_lock lock(g_mutex);
    g_arrived.wait(lock, [] { return !g_lines.empty() || g_inputEnded; });
    if (g_lines.empty()) return false;
    line = std::move(g_lines.front());
    g_lines.pop_front();
    return true;
}

std::string OwnPath() {
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    return ToUtf8(buffer);
}

bool ReadScript(const std::string& path, std::vector<std::string>& lines) {
    std::ifstream in(ToWide(path).c_str(), std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        lines.push_back(line);
    }
    return true;
}

void SplitFirst(const std::string& text, std::string& head, std::string& rest) {
    const auto blank = text.find(' ');
    head = text.substr(0, blank);
    rest = blank == std::string::npos ? std::string() : text.substr(blank + 1);
}

// Runs one command; returns false for an unknown command.
bool Run(const std::string& line, int argc, wchar_t** argv) {
    std::string command, argument;
    SplitFirst(line, command, argument);
    if (command == "print") {
        WriteLine(STD_OUTPUT_HANDLE, argument);
    } else if (command == "stderr") {
        WriteLine(STD_ERROR_HANDLE, argument);
    } else if (command == "stderr-fill") {
        const std::string line = std::string(63, 'e') + "\n";
        std::string text;
        for (size_t total = std::strtoull(argument.c_str(), nullptr, 10); total > 0;) {
            const size_t part = total < line.size() ? total : line.size();
            text.append(line, line.size() - part, part);
            total -= part;
        }
        HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
        for (size_t done = 0; done < text.size();) {
            DWORD written = 0;
            if (!WriteFile(handle, text.data() + done, static_cast<DWORD>(text.size() - done), &written, nullptr)) break;
            done += written;
        }
    } else if (command == "overwrite") {
        std::string path, record;
        SplitFirst(argument, path, record);
        HANDLE file = CreateFileW(ToWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            ReplaceFile(record, "error " + std::to_string(GetLastError()) + "\n");
        } else {
            DWORD written = 0;
            WriteFile(file, "replaced", 8, &written, nullptr);
            CloseHandle(file);
            ReplaceFile(record, "ok\n");
        }
    } else if (command == "spawn") {
        std::wstring commandLine = L"\"" + ToWide(argument) + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION created{};
        if (!halvern::test::StartRetryingInternalError([&] {
                return CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                      nullptr, &startup, &created);
            })) {
            WriteLine(STD_ERROR_HANDLE, "spawn failed " + std::to_string(GetLastError()));
            ExitProcess(4);
        }
        CloseHandle(created.hThread);
        CloseHandle(created.hProcess);
    } else if (command == "sleep") {
        Sleep(static_cast<DWORD>(std::strtoul(argument.c_str(), nullptr, 10)));
    } else if (command == "await") {
        const std::wstring path = ToWide(argument);
        for (int waited = 0; GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES && waited < 120000;
             waited += 10) {
            Sleep(10);
        }
    } else if (command == "expect") {
        std::string got;
        for (;;) {
            if (!NextInputLine(got)) ExitProcess(3);
            if (got == argument) break;
        }
        g_lastInput = got;
    } else if (command == "expect-any") {
        std::string got;
        g_lastInput = NextInputLine(got) ? got : "<eof>";
        WriteLine(STD_OUTPUT_HANDLE, "received " + g_lastInput);
    } else if (command == "if-input") {
        std::string expected, then;
        SplitFirst(argument, expected, then);
        if (expected == g_lastInput) return Run(then, argc, argv);
    } else if (command == "on-input") {
        std::string expected, code;
        SplitFirst(argument, expected, code);
        {
            std::lock_guard lock(g_mutex);
            g_exitOnInput[expected] = std::atoi(code.c_str());
            // A line that came before the rule counts too.
            for (const auto& queued : g_lines) {
                if (queued == expected) ExitProcess(static_cast<UINT>(std::atoi(code.c_str())));
            }
        }
        StartReader();
    } else if (command == "log-input") {
        {
            std::lock_guard lock(g_mutex);
            g_inputLog = argument;
        }
        StartReader();
    } else if (command == "write" || command == "append") {
        std::string path, text;
        SplitFirst(argument, path, text);
        if (command == "write") ReplaceFile(path, text + "\n");
        else AppendToFile(path, text + "\n");
    } else if (command == "copy-self") {
        if (!CopyFileW(ToWide(OwnPath()).c_str(), ToWide(argument).c_str(), FALSE)) {
            WriteLine(STD_ERROR_HANDLE, "copy-self failed " + std::to_string(GetLastError()));
            ExitProcess(4);
        }
    } else if (command == "record-args") {
        std::string text;
        for (int i = 1; i < argc; ++i) text += ToUtf8(argv[i]) + "\n";
        ReplaceFile(argument, text);
    } else if (command == "record-cwd") {
        std::wstring buffer(32768, L'\0');
        buffer.resize(GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data()));
        ReplaceFile(argument, ToUtf8(buffer) + "\n");
    } else if (command == "record-pid") {
        ReplaceFile(argument, std::to_string(GetCurrentProcessId()) + "\n");
    } else if (command == "exit") {
        std::fflush(nullptr);
        ExitProcess(static_cast<UINT>(std::atoi(argument.c_str())));
    } else {
        return false;
    }
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> script;
    if (!ReadScript(OwnPath() + ".script", script)) {
        wchar_t value[32768];
        const DWORD length = GetEnvironmentVariableW(L"HALVERN_TEST_INSTALLER_SCRIPT", value, 32768);
        if (length == 0 || length >= 32768) return 0;
        if (!ReadScript(ToUtf8(std::wstring(value, length)), script)) {
            WriteLine(STD_ERROR_HANDLE, "cannot read the script");
            return 5;
        }
    }
    for (const auto& line : script) {
        if (!Run(line, argc, argv)) {
            WriteLine(STD_ERROR_HANDLE, "unknown command: " + line);
            return 6;
        }
    }
    std::fflush(nullptr);
    ExitProcess(0);
}
