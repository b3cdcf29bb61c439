// managed-download-child <runtime-root> <url> <digest> <size> <checkpoint-bytes> <checkpoint-interval-ms>
// Runs one managed download (any URL is accepted as the package's origin) so
// that a test can kill the process at any point. Prints "ADDED" once the job
// is added, then "PROGRESS <bytes>" whenever the completed length changes, and
// at the end "DONE <state> <completed> <total> <code or ->"; exits 0 when the
// package is complete, 1 otherwise, 2 on bad arguments or a failed add.
#include <windows.h>

#include <cstdio>
#include <string>

#include "HalvernBrowser.Update.Aria2/ManagedUpdateDownloadTransport.h"
#include "Platform/Errors.h"
#include "Platform/Text.h"

int wmain(int argc, wchar_t** argv) {
    using namespace halvern;
    if (argc != 7) {
        std::fputs("usage: managed-download-child <root> <url> <digest> <size> <checkpoint-bytes> <interval-ms>\n",
                   stderr);
        return 2;
    }
    try {
        const agent::UpdateRuntimePaths paths(platform::ToUtf8(argv[1]));
        const platform::Uri uri = platform::Uri::ParseAbsolute(platform::ToUtf8(argv[2]));
        const std::string digest = platform::ToUtf8(argv[3]);
        const int64_t size = _wtoi64(argv[4]);

        aria2::TransferTimings timings;
        timings.CheckpointBytes = _wtoi64(argv[5]);
        timings.CheckpointIntervalMs = static_cast<uint32_t>(_wtoi(argv[6]));
        timings.TransientBaseDelayMs = 10;
        timings.TransientJitterMs = 10;

        aria2::ManagedUpdateDownloadTransport transport(
            paths, nullptr, [](const platform::Uri&, std::string_view) { return true; });
        transport.SetTransferTimings(timings);
        agent::TransportAddRequest request{
            {uri}, paths.PartialsDirectory(), agent::UpdateRuntimePaths::PartialFileName(digest), size};
        const agent::TransportJob job = transport.AddAsync(request, {});
        std::puts("ADDED");
        std::fflush(stdout);

        int64_t reported = -1;
        for (;;) {
            const agent::TransportStatus status = transport.GetStatusAsync(job.Gid, {});
            if (status.CompletedLength != reported) {
                reported = status.CompletedLength;
                std::printf("PROGRESS %lld\n", static_cast<long long>(reported));
                std::fflush(stdout);
            }
            const bool final = status.State == agent::TransportState::Complete ||
                               status.State == agent::TransportState::Error ||
                               status.State == agent::TransportState::Paused;
            if (final) {
                std::printf("DONE %d %lld %lld %s\n", static_cast<int>(status.State),
                            static_cast<long long>(status.CompletedLength), static_cast<long long>(status.TotalLength),
                            status.ErrorCode ? status.ErrorCode->c_str() : "-");
                std::fflush(stdout);
                transport.DisposeAsync();
                return status.State == agent::TransportState::Complete ? 0 : 1;
            }
            Sleep(10);
        }
    } catch (const std::exception& e) {
        std::printf("FAILED %s\n", FullText(e).c_str());
        std::fflush(stdout);
        return 2;
    }
}
