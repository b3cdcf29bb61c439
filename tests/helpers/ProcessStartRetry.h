#pragma once
// Process starts of the tests and their helper programs. Wine's
// CreateProcessW waits until the new process has come up, and answers
// ERROR_INTERNAL_ERROR (1359) when the new process dies on the way: about one
// start in 5,000, when the kernel placed its heap where Wine must map the
// shared user data. The test wrapper turns address randomisation off, which
// removes that cause; this retry covers runs where it cannot. Windows returns
// before the child starts and reports a failed start through the child's
// exit code, so only the tests' own starts try again, and only after this
// error.
#include <windows.h>

namespace halvern::test {

inline constexpr int kProcessStartAttempts = 5;
inline constexpr DWORD kProcessStartPauseMs = 200;

// Calls start (a CreateProcessW call) until it succeeds, fails with another
// error or has failed with 1359 kProcessStartAttempts times; the last error
// stays set for the caller.
template <class Start>
BOOL StartRetryingInternalError(Start&& start) {
    for (int attempt = 1;; ++attempt) {
        if (start()) return TRUE;
        const DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == kProcessStartAttempts) {
            SetLastError(error);
            return FALSE;
        }
        Sleep(kProcessStartPauseMs);
    }
}

}  // namespace halvern::test
