#pragma once
// The words in which the update engine and a download transport speak about
// one download: the add request, the job identifier and its status.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Uri.h"

namespace halvern::agent {

enum class TransportState {
    Waiting = 0,   // the job exists, its transfer has not reported yet
    Active = 1,    // bytes are flowing, or another process owns the writer lock
    Paused = 2,    // the job was cancelled (pause, stop or disposal)
    Complete = 3,  // the partial file holds all expected bytes
    Error = 4,     // the transfer failed; ErrorCode says why
    Removed = 5,   // no job, no writer elsewhere and no complete package on disk
};

struct TransportAddRequest {
    std::vector<platform::Uri> Uris;
    std::string DestinationDirectory;
    // The lowercase digest followed by ".hupd.part".
    std::string OutputFileName;
    std::optional<int64_t> ExpectedSize;
};

struct TransportJob {
    // "http-" followed by the lowercase digest for the managed transport.
    std::string Gid;
};

struct TransportStatus {
    std::string Gid;
    TransportState State = TransportState::Waiting;
    int64_t CompletedLength = 0;
    int64_t TotalLength = 0;
    // Present with TransportState::Error only.
    std::optional<std::string> ErrorCode;
};

}  // namespace halvern::agent
