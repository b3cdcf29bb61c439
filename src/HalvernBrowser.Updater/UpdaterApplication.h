#pragma once
// The update engine: one static group of operations.

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "HalvernBrowser.Updater/UpdateJob.h"
#include "Platform/Uri.h"

namespace halvern::updater::UpdaterApplication {

using Arguments = std::vector<std::string>;

// --- Command entry -------------------------------------------------------
// Runs one engine command; answers 0, 1 or 2 and never fails.
int RunAsync(const Arguments& arguments);
// Reads and maps the job file. EngineTexts::kJobFileInvalid for a null
// document, FileNotFoundException, JsonException, I/O errors.
UpdateJob ReadJobAsync(const std::string& fullJobPath);
void ValidateJob(const UpdateJob& job);
void ApplyCommandLineOverrides(UpdateJob& job, const Arguments& arguments);
bool IsPathInside(const std::string& path, const std::string& root);
bool IsTrustedDownloadUri(const UpdateJob& job, const platform::Uri& uri);
std::optional<std::string> GetOption(const Arguments& arguments, const std::string& name);
int GetWaitPid(const Arguments& arguments);

// --- Reporting -------------------------------------------------------------
// Replaces the job's status file atomically (temporary file + move, retried).
void WriteStatus(const UpdateJob& job, const std::string& state, const std::string& message, int64_t bytes,
                 int64_t total, const std::string& error, std::optional<double> progress = std::nullopt);
// The full directory of the job's status file, where the job's runtime files
// live; ArgumentException when it has none.
std::string GetStatusDirectory(const UpdateJob& job);
std::string GetStatusDirectory(const std::string& statusPath);
// "cancel.flag" in the directory of a status file: while it exists, the
// operation that reports there is asked to cancel.
std::string GetCancelFlagPath(const std::string& statusPath);
std::string GetCancelFlagPath(const UpdateJob& job);
bool IsCancelRequested(const UpdateJob& job) noexcept;
// The user cancelled: UpdateCancelledException.
void ThrowIfCancelRequested(const UpdateJob& job);
std::string UserMessage(const std::exception& failure);
std::string UserMessage(std::exception_ptr failure);
// Appends an entry to "updater.log"; never fails.
void Log(const UpdateJob* job, const std::exception& failure) noexcept;
void Log(const UpdateJob* job, std::exception_ptr failure) noexcept;

// --- Operations (each answers 0 or 1 and handles its own failures) --------
int DownloadAsync(const UpdateJob& job);
int ApplyAsync(const UpdateJob& job, const Arguments& arguments);
int DownloadAndSwitchAsync(const UpdateJob& job, const Arguments& arguments);

}  // namespace halvern::updater::UpdaterApplication
