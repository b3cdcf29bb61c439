#pragma once
// A user text together with the error kind it is raised as, and the texts the
// engine and the window both show. The kind decides what the user reads (a
// data error shows its own text, most other kinds a generic one), so a text is
// raised only through its entry and every road that raises it shows the same.

#include <exception>
#include <string>
#include <utility>

namespace halvern::update {

template <class Kind>
struct UserText {
    const char* Text;
};

template <class Kind>
[[noreturn]] void Raise(const UserText<Kind>& entry) {
    throw Kind(entry.Text);
}

// The entry's text followed by a detail (an exit code, for instance).
template <class Kind>
[[noreturn]] void Raise(const UserText<Kind>& entry, const std::string& detail) {
    throw Kind(entry.Text + detail);
}

// Keeps the failure that led to this one for the log.
template <class Kind>
[[noreturn]] void RaiseFrom(const UserText<Kind>& entry, std::exception_ptr cause) {
    throw Kind(entry.Text, std::move(cause));
}

// A failed HTTP exchange, in the engine's status and in the stub flow's.
inline constexpr const char* kNetworkFailureText = "网络连接失败，请检查网络后重试";

}  // namespace halvern::update
