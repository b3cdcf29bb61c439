// HalvernBrowser.Windows.Updater.exe: the windowed updater. Stub mode fetches
// and opens the browser's installer; engine mode runs the job it was handed.
// Both run their work on a pool thread while the progress window shows it;
// one stub at a time runs per status folder.
#include <windows.h>
#include <objbase.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HalvernBrowser.Updater/UpdaterApplication.h"
#include "HalvernBrowser.Windows.Updater/NativeWindow.h"
#include "HalvernBrowser.Windows.Updater/StubGuard.h"
#include "HalvernBrowser.Windows.Updater/UpdateSession.h"
#include "HalvernBrowser.Windows.Updater/UpdateWindow.h"
#include "Platform/Text.h"
#include "Platform/ThreadPool.h"

namespace {

using halvern::windows_updater::SessionPaths;
using halvern::windows_updater::StubGuard;
using halvern::windows_updater::UpdateSession;
using halvern::windows_updater::UpdateWindow;

void Main(const UpdateSession::Arguments& arguments) {
    // Per-monitor aware, version 2; an older system keeps its default.
    halvern::windows_updater::NativeWindow::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    const SessionPaths paths = UpdateSession::SelectPaths(arguments);
    // A second stub on the same status folder would fight the first over its
    // job, status and cancel flag: it shows the first one's window instead.
    std::optional<StubGuard> guard;
    if (paths.StubMode) {
        guard = StubGuard::TryTake(paths.StatusPath);
        if (!guard) {
            StubGuard::BringRunningStubToFront(paths.StatusPath);
            return;
        }
    }
    const std::shared_ptr<UpdateSession> session = UpdateSession::Create(arguments, paths);
    UpdateWindow window(session);
    if (guard) guard->PublishWindow(window.Handle());
    try {
        window.Run();
    } catch (...) {
        window.Dispose();
        throw;
    }
    window.Dispose();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // The window, the shell and GDI+ expect a single-threaded apartment.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    UpdateSession::Arguments arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(halvern::platform::ToUtf8(argv[i]));
    try {
        Main(arguments);
    } catch (...) {
        // Nothing can be shown without a window: leave the failure in the log
        // and end as an unhandled failure.
        halvern::updater::UpdaterApplication::Log(nullptr, std::current_exception());
        throw;
    }
    // The engine's exit code only decided what the window showed; the worker
    // is cut off wherever it is.
    halvern::platform::ExitProcessNow(0);
}
