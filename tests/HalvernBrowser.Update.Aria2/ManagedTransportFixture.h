#pragma once
// Shared pieces of the managed transport tests: a runtime root in a temporary
// folder, a package of known bytes, a loopback server and a transport that
// accepts the server's http URLs as the package origin.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "HalvernBrowser.Update.Agent/UpdateRuntimePaths.h"
#include "HalvernBrowser.Update.Aria2/ManagedUpdateDownloadTransport.h"
#include "Platform/Files.h"
#include "Platform/Sha256.h"
#include "Platform/System.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"

namespace halvern::aria2::testing {

// Bytes that differ at every offset, so a misplaced range shows in the hash.
inline std::string MakePackage(size_t size, uint32_t seed = 1) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x & 0xFF);
    }
    return bytes;
}

inline std::string DigestOf(const std::string& bytes) { return platform::ToLowerHex(platform::Sha256Of(bytes)); }

inline TransferTimings FastTimings() {
    TransferTimings timings;
    timings.ResponseHeadersTimeoutMs = 3000;
    timings.IdleTimeoutMs = 3000;
    timings.TransientBaseDelayMs = 10;
    timings.TransientJitterMs = 10;
    return timings;
}

inline bool IsFinal(agent::TransportState state) {
    return state == agent::TransportState::Complete || state == agent::TransportState::Error ||
           state == agent::TransportState::Paused;
}

class ManagedTransportTest : public ::testing::Test {
protected:
    ManagedTransportTest() : paths_(root_.Path() + "\\runtime") {}

    void UsePackage(std::string bytes) {
        package_ = std::move(bytes);
        digest_ = DigestOf(package_);
    }

    std::string PackageUrl() const { return server_.Url("/packages/sha256/" + digest_); }
    std::string Gid() const { return "http-" + digest_; }
    std::string PartialPath() const { return paths_.PartialPath(digest_); }
    std::string CheckpointPath() const { return paths_.CheckpointPath(digest_); }
    std::string LockPath() const { return paths_.WriterLockPath(digest_); }

    agent::TransportAddRequest Request(std::optional<int64_t> size = std::nullopt) const {
        return agent::TransportAddRequest{{platform::Uri::ParseAbsolute(PackageUrl())},
                                          paths_.PartialsDirectory(),
                                          agent::UpdateRuntimePaths::PartialFileName(digest_),
                                          size ? size : std::optional<int64_t>(static_cast<int64_t>(package_.size()))};
    }

    std::unique_ptr<ManagedUpdateDownloadTransport> MakeTransport(TransferTimings timings = FastTimings()) {
        auto transport = std::make_unique<ManagedUpdateDownloadTransport>(
            paths_, nullptr, [](const platform::Uri&, std::string_view) { return true; });
        transport->SetTransferTimings(timings);
        return transport;
    }

    // Serves the package with ranges and a strong tag.
    void ServePackage(std::string etag = "\"v1\"") {
        server_.SetHandler([this, etag](const test::TestHttpRequest& request) {
            return test::ServeContent(request, package_, etag);
        });
    }

    agent::TransportStatus WaitForFinal(ManagedUpdateDownloadTransport& transport, uint32_t timeoutMs = 30000) {
        const uint64_t end = platform::TickCountMs() + timeoutMs;
        agent::TransportStatus status = transport.GetStatusAsync(Gid(), {});
        while (!IsFinal(status.State) && platform::TickCountMs() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            status = transport.GetStatusAsync(Gid(), {});
        }
        return status;
    }

    // The test server's URLs are http, so the reader takes them as the
    // transports here do.
    std::optional<Checkpoint> DiskCheckpoint() const {
        return LoadCheckpoint(CheckpointPath(), [](const platform::Uri&, std::string_view) { return true; });
    }

    // A checkpoint of this package as a save would leave it.
    void WriteCheckpoint(int64_t confirmed, std::optional<std::string> validator, bool complete,
                         std::optional<int64_t> size = std::nullopt) {
        paths_.EnsureCreated();
        const Checkpoint checkpoint{kCheckpointSchema,
                                    std::string(kManagedBackend),
                                    platform::Uri::ParseAbsolute(PackageUrl()),
                                    size ? *size : static_cast<int64_t>(package_.size()),
                                    confirmed,
                                    std::move(validator),
                                    complete};
        SaveCheckpointAsync(paths_, digest_, checkpoint);
    }

    void WritePartial(const std::string& bytes) {
        paths_.EnsureCreated();
        platform::WriteAllBytes(PartialPath(), bytes);
    }

    std::string ReadPartial() const { return platform::ReadAllBytes(PartialPath(), platform::FileShare::ReadWrite); }

    test::TempDirectory root_;
    agent::UpdateRuntimePaths paths_;
    test::TestHttpServer server_;
    std::string package_;
    std::string digest_;
};

}  // namespace halvern::aria2::testing
