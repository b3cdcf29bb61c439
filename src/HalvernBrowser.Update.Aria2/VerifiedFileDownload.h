#pragma once
// The download transport's one entry for the rest of the updater: drives one
// managed transport until a package is complete in the partials store, proves
// its size and SHA-256, and answers the proven partial file's path. A package
// that fails the proof is dropped so that the next attempt starts at byte 0.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "HalvernBrowser.Update.Agent/UpdateRuntimePaths.h"
#include "HalvernBrowser.Update.Aria2/ManagedUpdateDownloadTransport.h"
#include "HalvernBrowser.Update.Aria2/ManagedUpdateDownloadTransportRules.h"
#include "Platform/Cancellation.h"
#include "Platform/Http.h"
#include "Platform/Uri.h"

namespace halvern::aria2::VerifiedFileDownload {

// (completed bytes, expected size); called on every poll, on the caller's
// thread. An error it raises ends the download (the transfer stops).
using ProgressCallback = std::function<void(int64_t completed, int64_t size)>;
// Called once, after the transfer is complete and before the proof.
using VerifyingCallback = std::function<void()>;

// Downloads and proves one package; answers PartialPath of the lowercase
// digest. The checkpoint and writer lock files stay for the caller, who moves
// the partial file away and deletes them. A checkpoint of another size for the
// digest is dropped first unless another process writes the package.
//   sha256: 64 hexadecimal digits in either case; size: at least 1.
//   client: handed to the transport (its own client when null).
//   originPolicy: replaces the transport's built-in URI rule when set.
// Errors: ArgumentException "A file download requires its release size and
// SHA256." before anything is touched; IOException with the transfer's error
// code (or "managed_download_failed"); DataException "package_size_mismatch"
// or "package_sha256_mismatch" after dropping the package; the transport's
// DownloadStateException; OperationCanceledException.
std::string DownloadAsync(const agent::UpdateRuntimePaths& paths, platform::HttpClient* client,
                          const platform::Uri& packageUri, std::string_view sha256, int64_t size,
                          const ProgressCallback& progress, const OriginPolicy& originPolicy,
                          const platform::CancellationToken& token, const VerifyingCallback& verifying = nullptr);

// Stops the package's transfer in this transport, then deletes its checkpoint
// and partial files while holding its writer lock (which stays on disk). Ends
// silently when another process holds the lock, a file is a reparse point,
// the digest is no lowercase digest or the file system refuses.
void DropAsync(ManagedUpdateDownloadTransport& transport, const agent::UpdateRuntimePaths& paths,
               std::string_view digest);

}  // namespace halvern::aria2::VerifiedFileDownload
