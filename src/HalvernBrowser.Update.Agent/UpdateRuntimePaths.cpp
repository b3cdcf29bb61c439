#include "HalvernBrowser.Update.Agent/UpdateRuntimePaths.h"

#include <vector>

#include "HalvernBrowser.Update.Agent/DownloadJobV1.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"

namespace halvern::agent {

namespace {

std::string Join(const std::string& root, std::string_view name) {
    return platform::CombinePath(root, name);
}

}  // namespace

UpdateRuntimePaths::UpdateRuntimePaths(std::string_view rootDirectory) {
    if (platform::Trim(rootDirectory).empty() || !platform::IsPathFullyQualified(rootDirectory)) {
        throw ArgumentException("Update runtime root must be a fully qualified path.");
    }
    root_ = platform::TrimTrailingSeparators(platform::GetFullPath(rootDirectory));
}

std::string UpdateRuntimePaths::JobsDirectory() const { return Join(root_, "jobs"); }

std::string UpdateRuntimePaths::ObjectsDirectory() const { return Join(Join(root_, "objects"), "sha256"); }

std::string UpdateRuntimePaths::PartialsDirectory() const { return Join(Join(root_, "partials"), "sha256"); }

std::string UpdateRuntimePaths::QuarantineDirectory() const { return Join(root_, "quarantine"); }

std::string UpdateRuntimePaths::ContentLocksDirectory() const { return Join(root_, ".content-locks"); }

std::string UpdateRuntimePaths::PartialFileName(std::string_view digest) {
    ValidateDigest(digest);
    return std::string(digest) + std::string(kPartialSuffix);
}

std::string UpdateRuntimePaths::PartialPath(std::string_view digest) const {
    return Join(PartialsDirectory(), PartialFileName(digest));
}

std::string UpdateRuntimePaths::CheckpointPath(std::string_view digest) const {
    return PartialPath(digest) + std::string(kCheckpointSuffix);
}

std::string UpdateRuntimePaths::CheckpointPathOfFile(std::string_view fileName) const {
    return Join(PartialsDirectory(), fileName) + std::string(kCheckpointSuffix);
}

std::string UpdateRuntimePaths::WriterLockPath(std::string_view digest) const {
    return PartialPath(digest) + std::string(kWriterLockSuffix);
}

void UpdateRuntimePaths::ValidateDigest(std::string_view digest) {
    try {
        DownloadJobV1::RequireDigest(digest);
    } catch (const DownloadStateException&) {
        throw ArgumentException("Digest must be lowercase SHA-256.", std::current_exception());
    }
}

void UpdateRuntimePaths::EnsureCreated() const {
    EnsureRoot(root_);
    const std::string objects = Join(root_, "objects");
    const std::string partials = Join(root_, "partials");
    // Parents before children, so a linked parent is refused before
    // anything is created through it.
    for (const std::string& directory :
         {JobsDirectory(), objects, Join(objects, "sha256"), partials, Join(partials, "sha256"),
          QuarantineDirectory(), ContentLocksDirectory()}) {
        EnsureDirectory(directory);
    }
}

void UpdateRuntimePaths::EnsureRoot(const std::string& root) {
    std::vector<std::string> missing;
    std::string p = root;
    while (!platform::DirectoryExists(p)) {
        missing.push_back(p);
        std::optional<std::string> parent = platform::GetDirectoryName(p);
        if (!parent || parent->empty()) throw DownloadStateException("Runtime root has no existing ancestor.");
        p = std::move(*parent);
    }
    // Only the nearest existing directory is tested; a link further up is the
    // user's own choice of where the root lives.
    if (platform::IsReparsePoint(platform::GetAttributes(p))) {
        throw DownloadStateException("Runtime root ancestor is reparsed.");
    }
    while (!missing.empty()) {
        EnsureDirectory(missing.back());
        missing.pop_back();
    }
}

void UpdateRuntimePaths::EnsureDirectory(const std::string& path) {
    platform::CreateDirectories(path);
    if (platform::IsReparsePoint(platform::GetAttributes(platform::GetFullPath(path)))) {
        throw DownloadStateException("Runtime directory cannot be a reparse point.");
    }
}

}  // namespace halvern::agent
