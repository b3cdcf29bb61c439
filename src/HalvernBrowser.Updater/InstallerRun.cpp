// Helpers shared by the installation roads: installer proof, browser wait,
// stopping the install directory's programs, the installer output reader.
#include <cstdint>
#include <exception>
#include <future>
#include <string_view>
#include <vector>

#include "HalvernBrowser.Update/AppInstallerProtocol.h"
#include "HalvernBrowser.Updater/ApplyOperations.h"
#include "HalvernBrowser.Updater/InvariantInteger.h"
#include "HalvernBrowser.Updater/UpdateSecurity.h"
#include "HalvernBrowser.Updater/UpdateStatus.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "Platform/Process.h"
#include "Platform/Sha256.h"
#include "Platform/System.h"
#include "Platform/Text.h"

namespace halvern::updater::UpdaterApplication {

namespace {

ApplyTimings g_timings;

bool IsNumberWhiteSpace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsBlank(const std::string& text) {
    for (char c : text) {
        if (!IsNumberWhiteSpace(c)) return false;
    }
    return true;
}

// Ordinal prefix test ignoring case, on UTF-16 units as the file system compares.
bool StartsWithIgnoringCase(const std::string& path, const std::string& prefix) {
    const std::wstring widePath = platform::ToWide(path);
    const std::wstring widePrefix = platform::ToWide(prefix);
    if (widePath.size() < widePrefix.size()) return false;
    return platform::EqualsIgnoreCaseOrdinal(platform::ToUtf8(widePath.substr(0, widePrefix.size())), prefix);
}

}  // namespace

const ApplyTimings& CurrentApplyTimings() noexcept { return g_timings; }

ApplyTimingsOverride::ApplyTimingsOverride(const ApplyTimings& timings) : previous_(g_timings) { g_timings = timings; }

ApplyTimingsOverride::~ApplyTimingsOverride() { g_timings = previous_; }

std::optional<int64_t> GetWaitStartTicks(const Arguments& arguments) {
    const auto value = GetOption(arguments, "--wait-start-ticks");
    if (!value) return std::nullopt;
    return ParseInvariantInt64(*value);
}

void VerifyFileAsync(const UpdateJob& job) {
    const std::string& path = TextOf(job.InstallerPath);
    if (job.ExpectedSize > 0) {
        const platform::File file = platform::File::Open(path, platform::FileMode::Open, platform::FileAccess::Read,
                                                         platform::FileShare::ReadWrite | platform::FileShare::Delete);
        if (file.Length() != job.ExpectedSize) throw DataException("安装包大小校验失败");
    }
    const platform::Sha256Digest digest = platform::Sha256OfFile(path);
    if (!UpdateSecurity::DigestsEqual(job.Sha256, platform::ToLowerHex(digest))) {
        throw DataException("安装包 SHA256 校验失败");
    }
}

bool WaitForExitAsync(int processId, uint32_t timeoutMs, std::optional<int64_t> startTicks,
                      const platform::CancellationToken& token) {
    std::optional<platform::Process> process = platform::Process::GetById(processId);
    if (!process) return true;
    // The id now names another process: the browser is gone.
    if (startTicks && process->StartTimeUtcTicks() != *startTicks) return true;
    platform::CancellationSource linked = platform::CancellationSource::CreateLinked(token);
    linked.CancelAfter(timeoutMs);
    try {
        process->WaitForExit(linked.Token());
        return true;
    } catch (const OperationCanceledException&) {
        if (token.IsCancellationRequested()) throw;
        return false;
    }
}

void StopInstallDirectoryProcessesAsync(const std::string& installDirectory) {
    if (IsBlank(installDirectory)) return;
    std::string root = platform::GetFullPath(installDirectory);
    while (!root.empty() && root.back() == '\\') root.pop_back();
    root += '\\';

    const int self = platform::CurrentProcessId();
    std::vector<platform::Process> kept;
    std::vector<int> ids;
    try {
        ids = platform::Process::EnumerateProcessIds();
    } catch (const Exception&) {
        ids.clear();
    }
    for (int id : ids) {
        if (id == self) continue;
        try {
            std::optional<platform::Process> process = platform::Process::GetById(id);
            if (!process) continue;
            if (!StartsWithIgnoringCase(process->MainModulePath(), root)) continue;
            try {
                process->CloseMainWindow();
            } catch (const Exception&) {
                // A refused close request is settled by the kill below.
            }
            kept.push_back(std::move(*process));
        } catch (const Exception&) {
            // Gone, protected or without a module: not ours to stop.
        }
    }

    platform::SleepMs(CurrentApplyTimings().CloseGraceMs);

    for (platform::Process& process : kept) {
        try {
            if (!process.HasExited()) process.KillTree();
            process.WaitForExit(CurrentApplyTimings().KillWaitMs);
        } catch (const Exception&) {
            // Access denied, a tree that holds the engine, a slow exit: move on.
        }
        process.Release();
    }
}

void ReadInstallerProgressAsync(platform::PipeReader& reader, const UpdateJob& job, const InstallerCallback& activation,
                                const InstallerCallback& restart, const InstallerCallback& preparation) {
    namespace protocol = update::AppInstallerProtocol;
    double highest = 0;
    uint64_t nextWrite = 0;
    bool failureLogged = false;
    bool preparing = static_cast<bool>(activation) || job.PrepareOnly;

    while (std::optional<std::string> line = reader.ReadLine()) {
        if (*line == protocol::kPreparedMarker) {
            if (!job.PrepareOnly || !preparation) throw DataException("Unexpected preparation confirmation.");
            preparation();
            continue;
        }
        if (*line == protocol::kRestartedMarker) {
            if (preparing || !restart) throw DataException("Unexpected installer restart confirmation.");
            restart();
            continue;
        }
        if (*line == protocol::kReadyMarker) {
            if (!preparing || !activation) throw DataException("Unexpected installer activation request.");
            activation();
            preparing = false;
            continue;
        }
        std::string message;
        double progress = 0;
        if (!protocol::TryParseProgressLine(*line, message, progress)) continue;
        if (progress > highest) highest = progress;
        const uint64_t now = platform::TickCountMs();
        if (now < nextWrite && highest < 100) continue;
        try {
            WriteStatus(job, preparing ? StatusWords::Preparing : StatusWords::Installing, message, 0, 0, "", highest);
            nextWrite = now + 100;
        } catch (const IOException& failure) {
            nextWrite = now + 1000;
            if (!failureLogged) Log(&job, failure);
            failureLogged = true;
        } catch (const UnauthorizedAccessException& failure) {
            nextWrite = now + 1000;
            if (!failureLogged) Log(&job, failure);
            failureLogged = true;
        }
    }
}

namespace {
template <class Work>
std::exception_ptr Capture(Work&& work) {
    try {
        work();
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}
}  // namespace

void RunMonitoredInstallerAsync(platform::Process& installer, const std::function<void()>& monitor,
                                platform::CancellationSource& monitorStop, const std::function<void()>& readOutput) {
    std::future<void> side = std::async(std::launch::async, monitor);
    // Whatever leaves this function, the monitor must end first.
    struct StopMonitor {
        platform::CancellationSource& source;
        ~StopMonitor() { source.Cancel(); }
    } stopMonitor{monitorStop};
    std::future<void> output = std::async(std::launch::async, readOutput);
    std::future<void> errors = std::async(std::launch::async, [&installer] { installer.StandardError().ReadToEnd(); });

    const std::exception_ptr exitFailure = Capture([&installer] { installer.WaitForExit(0xFFFFFFFFu); });
    const std::exception_ptr outputFailure = Capture([&] { output.get(); });
    const std::exception_ptr errorsFailure = Capture([&] { errors.get(); });

    monitorStop.Cancel();
    side.get();
    if (exitFailure) std::rethrow_exception(exitFailure);
    if (outputFailure) std::rethrow_exception(outputFailure);
    if (errorsFailure) std::rethrow_exception(errorsFailure);
}

}  // namespace halvern::updater::UpdaterApplication
