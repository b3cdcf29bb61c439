#pragma once
// SHA-256 through CNG (BCrypt).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Cancellation.h"
#include "Platform/Files.h"

namespace halvern::platform {

using Sha256Digest = std::array<uint8_t, 32>;

// Incremental hash; Finish ends it (the object can then be Reset).
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;
    void Append(const void* data, size_t size);
    Sha256Digest Finish();
    void Reset();

private:
    struct State;
    std::unique_ptr<State> state_;
};

Sha256Digest Sha256Of(std::string_view bytes);
// Hashes a whole file, opened for reading with read sharing; checks the token
// between blocks.
Sha256Digest Sha256OfFile(const std::string& path, const CancellationToken& token = {});
// Hashes an open file from its current position to its end in 128 KiB reads,
// so the bytes proven are the ones behind that handle; checks the token
// between blocks.
Sha256Digest Sha256OfOpenFile(File& file, const CancellationToken& token = {});

std::string ToLowerHex(const Sha256Digest& digest);
// 64 hexadecimal digits of either case; none for anything else.
std::optional<Sha256Digest> ParseSha256Hex(std::string_view text);
// Compares every byte, whatever the first difference.
bool FixedTimeEquals(const uint8_t* a, const uint8_t* b, size_t size) noexcept;

}  // namespace halvern::platform
