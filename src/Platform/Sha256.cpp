#include "Platform/Sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <vector>

#include "Platform/Errors.h"
#include "Platform/Ownership.h"

namespace halvern::platform {

namespace {

[[noreturn]] void ThrowCng(const char* what, NTSTATUS status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    throw InvalidOperationException(std::string("SHA-256: ") + what + " failed (" + code + ").");
}

// One provider for the process; the handle may be shared by any thread.
BCRYPT_ALG_HANDLE Provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        const NTSTATUS status = BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
        if (!BCRYPT_SUCCESS(status)) ThrowCng("BCryptOpenAlgorithmProvider", status);
        return handle;
    }();
    return provider;
}

struct HashHandleTraits {
    using Type = BCRYPT_HASH_HANDLE;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type handle) noexcept { BCryptDestroyHash(handle); }
};

}  // namespace

struct Sha256Hasher::State {
    // The hash lives in this memory, so it is declared first and freed last.
    std::vector<UCHAR> object;
    UniqueHandle<HashHandleTraits> hash;

    void Open() {
        BCRYPT_ALG_HANDLE provider = Provider();
        DWORD objectLength = 0, written = 0;
        NTSTATUS status = BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                                            sizeof objectLength, &written, 0);
        if (!BCRYPT_SUCCESS(status)) ThrowCng("BCryptGetProperty", status);
        object.assign(objectLength, 0);
        BCRYPT_HASH_HANDLE created = nullptr;
        status = BCryptCreateHash(provider, &created, object.data(), objectLength, nullptr, 0, 0);
        if (!BCRYPT_SUCCESS(status)) ThrowCng("BCryptCreateHash", status);
        hash.Reset(created);
    }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) { state_->Open(); }

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::Append(const void* data, size_t size) {
    if (!state_->hash) throw InvalidOperationException("SHA-256: the hash is finished; Reset it first.");
    auto bytes = static_cast<PUCHAR>(const_cast<void*>(data));
    while (size > 0) {
        const ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        const NTSTATUS status = BCryptHashData(state_->hash.Get(), bytes, chunk, 0);
        if (!BCRYPT_SUCCESS(status)) ThrowCng("BCryptHashData", status);
        bytes += chunk;
        size -= chunk;
    }
}

Sha256Digest Sha256Hasher::Finish() {
    if (!state_->hash) throw InvalidOperationException("SHA-256: the hash is finished; Reset it first.");
    Sha256Digest digest{};
    const NTSTATUS status = BCryptFinishHash(state_->hash.Get(), digest.data(), static_cast<ULONG>(digest.size()), 0);
    // A finished CNG hash cannot take more data.
    state_->hash.Reset();
    if (!BCRYPT_SUCCESS(status)) ThrowCng("BCryptFinishHash", status);
    return digest;
}

void Sha256Hasher::Reset() {
    state_->hash.Reset();
    state_->Open();
}

Sha256Digest Sha256Of(std::string_view bytes) {
    Sha256Hasher hasher;
    hasher.Append(bytes.data(), bytes.size());
    return hasher.Finish();
}

Sha256Digest Sha256OfOpenFile(File& file, const CancellationToken& token) {
    constexpr size_t kBlockSize = 128 * 1024;
    std::vector<char> buffer(kBlockSize);
    Sha256Hasher hasher;
    for (;;) {
        token.ThrowIfCancellationRequested();
        const size_t read = file.Read(buffer.data(), buffer.size());
        if (read == 0) break;
        hasher.Append(buffer.data(), read);
    }
    return hasher.Finish();
}

Sha256Digest Sha256OfFile(const std::string& path, const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    File file = File::Open(path, FileMode::Open, FileAccess::Read, FileShare::Read, FileOptions::SequentialScan);
    return Sha256OfOpenFile(file, token);
}

std::string ToLowerHex(const Sha256Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (uint8_t b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

std::optional<Sha256Digest> ParseSha256Hex(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Sha256Digest digest{};
    for (size_t i = 0; i < digest.size(); ++i) {
        const int high = nibble(text[2 * i]), low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        digest[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return digest;
}

bool FixedTimeEquals(const uint8_t* a, const uint8_t* b, size_t size) noexcept {
    // No early exit: the time must not tell where the first difference is.
    volatile uint8_t difference = 0;
    for (size_t i = 0; i < size; ++i) difference = static_cast<uint8_t>(difference | (a[i] ^ b[i]));
    return difference == 0;
}

}  // namespace halvern::platform
