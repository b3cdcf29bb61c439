#include "HalvernBrowser.Updater/UpdateJsonContext.h"

#include "Platform/Json.h"

namespace halvern::updater::UpdateJsonContext {

using platform::JsonObjectReader;
using platform::JsonObjectWriter;

std::string SerializeJob(const UpdateJob& job) {
    JsonObjectWriter writer(JsonObjectWriter::Style::Indented);
    writer.Bool("prepareOnly", job.PrepareOnly)
        .Bool("bootstrapInstallation", job.BootstrapInstallation)
        .String("factoryReleaseId", job.FactoryReleaseId)
        .Int64("targetBuild", job.TargetBuild)
        .String("factoryWorkerPath", job.FactoryWorkerPath)
        .String("preparedWorkerPath", job.PreparedWorkerPath)
        .Int64("schemaVersion", job.SchemaVersion)
        .String("version", job.Version)
        .String("stableUrl", job.StableUrl)
        .String("apiOrigin", job.ApiOrigin)
        .String("fileName", job.FileName)
        .Int64("expectedSize", job.ExpectedSize)
        .String("sha256", job.Sha256)
        .Bool("keepOnlyCurrentInstaller", job.KeepOnlyCurrentInstaller)
        .String("installerPath", job.InstallerPath)
        .String("statusPath", job.StatusPath)
        .String("browserExecutable", job.BrowserExecutable)
        .String("installDirectory", job.InstallDirectory)
        .DateTime("createdAtUtc", job.CreatedAtUtc);
    return writer.Finish();
}

std::string SerializeStatus(const UpdateStatus& status) {
    JsonObjectWriter writer(JsonObjectWriter::Style::Indented);
    writer.String("state", status.State)
        .String("version", status.Version)
        .String("fileName", status.FileName)
        .Int64("bytesDownloaded", status.BytesDownloaded)
        .Int64("totalBytes", status.TotalBytes)
        .Double("progress", status.Progress)
        .Int64("workerProcessId", status.WorkerProcessId)
        .String("message", status.Message)
        .String("error", status.Error)
        .DateTime("updatedAtUtc", status.UpdatedAtUtc);
    return writer.Finish();
}

std::optional<UpdateJob> DeserializeJob(std::string_view bytes) {
    const nlohmann::json document = platform::ParseJson(bytes, platform::ByteOrderMarkRule::Decode);
    if (document.is_null()) return std::nullopt;
    const JsonObjectReader reader(document);
    UpdateJob job;
    reader.ReadBool("prepareOnly", job.PrepareOnly);
    reader.ReadBool("bootstrapInstallation", job.BootstrapInstallation);
    reader.ReadNullableString("factoryReleaseId", job.FactoryReleaseId);
    reader.ReadInt64("targetBuild", job.TargetBuild);
    reader.ReadNullableString("factoryWorkerPath", job.FactoryWorkerPath);
    reader.ReadNullableString("preparedWorkerPath", job.PreparedWorkerPath);
    reader.ReadInt32("schemaVersion", job.SchemaVersion);
    reader.ReadNullableString("version", job.Version);
    reader.ReadNullableString("stableUrl", job.StableUrl);
    reader.ReadNullableString("apiOrigin", job.ApiOrigin);
    reader.ReadNullableString("fileName", job.FileName);
    reader.ReadInt64("expectedSize", job.ExpectedSize);
    reader.ReadNullableString("sha256", job.Sha256);
    reader.ReadBool("keepOnlyCurrentInstaller", job.KeepOnlyCurrentInstaller);
    reader.ReadNullableString("installerPath", job.InstallerPath);
    reader.ReadNullableString("statusPath", job.StatusPath);
    reader.ReadNullableString("browserExecutable", job.BrowserExecutable);
    reader.ReadNullableString("installDirectory", job.InstallDirectory);
    reader.ReadDateTimeOffset("createdAtUtc", job.CreatedAtUtc);
    return job;
}

std::optional<UpdateStatus> DeserializeStatus(std::string_view bytes) {
    const nlohmann::json document = platform::ParseJson(bytes, platform::ByteOrderMarkRule::Decode);
    if (document.is_null()) return std::nullopt;
    const JsonObjectReader reader(document);
    UpdateStatus status;
    // A null state matches no status word, the same as empty text.
    std::optional<std::string> state = status.State;
    if (reader.ReadNullableString("state", state)) status.State = state.value_or(std::string());
    reader.ReadNullableString("version", status.Version);
    reader.ReadNullableString("fileName", status.FileName);
    reader.ReadInt64("bytesDownloaded", status.BytesDownloaded);
    reader.ReadInt64("totalBytes", status.TotalBytes);
    reader.ReadDouble("progress", status.Progress);
    reader.ReadInt32("workerProcessId", status.WorkerProcessId);
    reader.ReadNullableString("message", status.Message);
    reader.ReadNullableString("error", status.Error);
    reader.ReadDateTimeOffset("updatedAtUtc", status.UpdatedAtUtc);
    return status;
}

}  // namespace halvern::updater::UpdateJsonContext
