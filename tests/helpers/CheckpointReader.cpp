// checkpoint-reader <path> <duration-ms>
// Reads the file again and again for the given time (sharing read, write and
// delete, as a reader that must not block the writer) and checks that every
// read is one complete JSON object of seven keys. Prints "READY" first and
// "READS <n> TORN <n> BUSY <n>" at the end; the first torn content, if any,
// follows on a line "TORN-CONTENT <text>".
#include <windows.h>

#include <cstdio>
#include <string>

#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Text.h"

int wmain(int argc, wchar_t** argv) {
    using namespace halvern;
    if (argc != 3) {
        std::fputs("usage: checkpoint-reader <path> <duration-ms>\n", stderr);
        return 2;
    }
    const std::string path = platform::ToUtf8(argv[1]);
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(_wtoi(argv[2]));
    std::puts("READY");
    std::fflush(stdout);
    long reads = 0, torn = 0, busy = 0;
    std::string firstTorn;
    while (GetTickCount64() < end) {
        std::string bytes;
        try {
            bytes = platform::ReadAllBytes(path, platform::FileShare::ReadWrite | platform::FileShare::Delete);
        } catch (const Exception&) {
            ++busy;  // missing or held at this instant
            continue;
        }
        ++reads;
        bool whole = false;
        try {
            const nlohmann::json document = platform::ParseJson(bytes, platform::ByteOrderMarkRule::Reject);
            whole = document.is_object() && document.size() == 7;
        } catch (const Exception&) {
        }
        if (!whole) {
            if (torn++ == 0) firstTorn = bytes;
        }
    }
    std::printf("READS %ld TORN %ld BUSY %ld\n", reads, torn, busy);
    if (!firstTorn.empty()) std::printf("TORN-CONTENT %s\n", firstTorn.c_str());
    std::fflush(stdout);
    return 0;
}
