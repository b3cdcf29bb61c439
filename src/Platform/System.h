#pragma once
// Process-wide facts of the platform.

#include <cstdint>
#include <optional>
#include <string>

namespace halvern::platform {

int CurrentProcessId() noexcept;
// The per-user local application data folder, or empty text when it does not
// exist. Never created here.
std::string GetLocalApplicationDataFolder();
// The user's temporary folder (GetTempPathW), with its trailing "\".
std::string GetTempFolder();
std::optional<std::string> GetEnvironmentVariableUtf8(const std::string& name);
std::string GetCurrentDirectoryUtf8();
// Full path of the running executable and of its folder.
std::string GetExecutablePath();
std::string GetExecutableDirectory();
// Monotonic milliseconds (GetTickCount64).
uint64_t TickCountMs() noexcept;
void SleepMs(uint32_t milliseconds) noexcept;
// 128 random bits as 32 lower-case hexadecimal digits.
std::string NewRandomHex32();
// A uniformly distributed random value in [0, bound).
uint64_t RandomBelow(uint64_t bound);

}  // namespace halvern::platform
