// Helpers shared by the installation roads: installer proof, browser wait,
// stopping the install directory's programs, the installer output reader.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include "HalvernBrowser.Update/AppInstallerProtocol.h"
#include "HalvernBrowser.Updater/ApplyOperations.h"
#include "HalvernBrowser.Updater/EngineTexts.h"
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

// Only ASCII white space counts here, unlike platform::IsBlank.
bool IsEmptyOrAsciiWhiteSpace(const std::string& text) {
    for (char c : text) {
        if (!platform::IsAsciiWhiteSpace(c)) return false;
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

platform::File OpenVerifiedInstaller(const UpdateJob& job) {
    platform::File file = platform::File::Open(TextOf(job.InstallerPath), platform::FileMode::Open,
                                               platform::FileAccess::Read, platform::FileShare::Read);
    if (job.ExpectedSize > 0 && file.Length() != job.ExpectedSize) Raise(EngineTexts::kSizeMismatch);
    if (!UpdateSecurity::DigestsEqual(job.Sha256, platform::ToLowerHex(platform::Sha256OfOpenFile(file)))) {
        Raise(EngineTexts::kSha256Mismatch);
    }
    return file;
}

void VerifyFileAsync(const UpdateJob& job) { OpenVerifiedInstaller(job); }

void StartProvenInstaller(std::optional<InstallerProcess>& installer, const UpdateJob& job, bool deferActivation,
                          bool prepareOnly, platform::File& provenInstaller) {
    platform::ProcessStartInfo start =
        update::AppInstallerProtocol::BuildStartInfo(TextOf(job.InstallerPath), TextOf(job.InstallDirectory),
                                                     TextOf(job.Sha256), TextOf(job.Version), deferActivation,
                                                     prepareOnly);
    start.RedirectStandardOutput = true;
    start.RedirectStandardError = true;
    installer.emplace(start);
    provenInstaller.Close();
    if (!installer->IsStarted()) Raise(EngineTexts::kCannotStartInstaller);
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

void StopInstallDirectoryProcessesAsync(const std::string& installDirectory,
                                        const std::vector<platform::ProcessIdentity>& spared) {
    if (IsEmptyOrAsciiWhiteSpace(installDirectory)) return;
    std::string root = platform::TrimTrailingSeparators(platform::GetFullPath(installDirectory));
    if (!platform::IsDirectorySeparator(root.back())) root += '\\';

    const int self = platform::CurrentProcessId();
    std::vector<platform::Process> kept;
    std::vector<int> ids;
    std::vector<platform::ProcessIdentity> ours;
    try {
        ids = platform::Process::EnumerateProcessIds();
        ours = platform::Process::FindProcessTrees(spared);
    } catch (const Exception&) {
        ids.clear();
    }
    for (int id : ids) {
        if (id == self) continue;
        try {
            std::optional<platform::Process> process = platform::Process::GetById(id);
            if (!process) continue;
            if (!StartsWithIgnoringCase(process->MainModulePath(), root)) continue;
            // The engine's own installer (and what it started) may well live
            // in the install directory; a reused id is not spared.
            const platform::ProcessIdentity identity{id, process->StartTimeUtcTicks()};
            if (std::find(ours.begin(), ours.end(), identity) != ours.end()) continue;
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
            if (!job.PrepareOnly || !preparation) Raise(EngineTexts::kUnexpectedPreparation);
            preparation();
            continue;
        }
        if (*line == protocol::kRestartedMarker) {
            if (preparing || !restart) Raise(EngineTexts::kUnexpectedRestart);
            restart();
            continue;
        }
        if (*line == protocol::kReadyMarker) {
            if (!preparing || !activation) Raise(EngineTexts::kUnexpectedActivation);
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
            WriteStatus(job, preparing ? update::StatusWords::Preparing : update::StatusWords::Installing, message, 0,
                        0, "", highest);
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

void ReadInstallerProgressThenDrainAsync(platform::PipeReader& reader, const UpdateJob& job,
                                         const InstallerCallback& preparation) {
    try {
        ReadInstallerProgressAsync(reader, job, {}, {}, preparation);
    } catch (...) {
        // An installer that goes on writing must not block on a full pipe.
        const std::exception_ptr failure = std::current_exception();
        try {
            reader.ReadToEndKeepingLast(0);
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
}

}  // namespace halvern::updater::UpdaterApplication
