// HalvernBrowser.Updater.exe: runs one engine command on the process's
// arguments and answers its result as the exit code.
#include <string>
#include <vector>

#include "HalvernBrowser.Updater/UpdaterApplication.h"
#include "Platform/Text.h"

int wmain(int argc, wchar_t** argv) {
    halvern::updater::UpdaterApplication::Arguments arguments;
    arguments.reserve(argc > 1 ? static_cast<size_t>(argc - 1) : 0);
    for (int i = 1; i < argc; ++i) arguments.push_back(halvern::platform::ToUtf8(argv[i]));
    return halvern::updater::UpdaterApplication::RunAsync(arguments);
}
