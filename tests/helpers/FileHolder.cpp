// file-holder <path> <access: r|w|rw> <share: none or letters r w d> <hold-ms>
// Opens (or creates) the file with the given access and share mode, prints
// "HOLDING", and keeps it open until a line arrives on standard input or the
// time runs out; then prints "RELEASED". Prints "FAILED <code>" when the open
// fails.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {
HANDLE g_stdin = nullptr;

DWORD WINAPI WaitForLine(void*) {
    char c = 0;
    DWORD read = 0;
    while (ReadFile(g_stdin, &c, 1, &read, nullptr) && read == 1) {
        if (c == '\n') return 0;
    }
    return 0;
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 5) {
        std::fputs("usage: file-holder <path> <r|w|rw> <none|rwd> <hold-ms>\n", stderr);
        return 2;
    }
    const std::wstring access = argv[2], share = argv[3];
    DWORD desired = 0;
    if (access.find(L'r') != std::wstring::npos) desired |= GENERIC_READ;
    if (access.find(L'w') != std::wstring::npos) desired |= GENERIC_WRITE;
    DWORD shareMode = 0;
    if (share != L"none") {
        if (share.find(L'r') != std::wstring::npos) shareMode |= FILE_SHARE_READ;
        if (share.find(L'w') != std::wstring::npos) shareMode |= FILE_SHARE_WRITE;
        if (share.find(L'd') != std::wstring::npos) shareMode |= FILE_SHARE_DELETE;
    }
    const DWORD holdMs = static_cast<DWORD>(_wtoi(argv[4]));
    HANDLE file = CreateFileW(argv[1], desired, shareMode, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::printf("FAILED %lu\n", GetLastError());
        std::fflush(stdout);
        return 1;
    }
    std::puts("HOLDING");
    std::fflush(stdout);
    g_stdin = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE waiter = CreateThread(nullptr, 0, WaitForLine, nullptr, 0, nullptr);
    WaitForSingleObject(waiter, holdMs);
    CloseHandle(file);
    std::puts("RELEASED");
    std::fflush(stdout);
    ExitProcess(0);
}
