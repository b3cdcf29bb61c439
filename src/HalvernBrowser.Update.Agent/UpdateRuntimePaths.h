#pragma once
// The runtime layout below one fully qualified root: packages named by their
// SHA-256 are downloaded into its partials store. Every path is computed from
// the root on each request; nothing is cached.

#include <string>
#include <string_view>

namespace halvern::agent {

class UpdateRuntimePaths {
public:
    // ArgumentException "Update runtime root must be a fully qualified path."
    // for a blank, relative, drive-relative or drive-less rooted text. Touches
    // nothing on disk.
    explicit UpdateRuntimePaths(std::string_view rootDirectory);

    // Full path without a trailing separator (a drive root keeps its own).
    const std::string& Root() const noexcept { return root_; }

    std::string JobsDirectory() const;
    std::string ObjectsDirectory() const;
    std::string PartialsDirectory() const;
    std::string QuarantineDirectory() const;
    std::string ContentLocksDirectory() const;

    // The names of a package's files in the partials store.
    static constexpr std::string_view kPartialSuffix = ".hupd.part";
    static constexpr std::string_view kCheckpointSuffix = ".aria2";
    static constexpr std::string_view kWriterLockSuffix = ".http.lock";

    // <digest>.hupd.part; ArgumentException "Digest must be lowercase
    // SHA-256." for anything but a lowercase digest (as every digest below).
    static std::string PartialFileName(std::string_view digest);
    // <partials store>\<digest>.hupd.part.
    std::string PartialPath(std::string_view digest) const;
    // PartialPath + ".aria2".
    std::string CheckpointPath(std::string_view digest) const;
    // The checkpoint of a bare file name in the partials store: <name>.aria2.
    std::string CheckpointPathOfFile(std::string_view fileName) const;
    // PartialPath + ".http.lock": held open by the process writing the package.
    std::string WriterLockPath(std::string_view digest) const;

    static void ValidateDigest(std::string_view digest);

    // Creates the whole tree, refusing a reparsed root ancestor and any
    // runtime directory that is a reparse point.
    void EnsureCreated() const;
    static void EnsureRoot(const std::string& root);
    static void EnsureDirectory(const std::string& path);

private:
    std::string root_;
};

}  // namespace halvern::agent
