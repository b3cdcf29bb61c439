#include "Platform/Pipes.h"

#include <windows.h>

#include <algorithm>

#include "Platform/Errors.h"
#include "Platform/Text.h"

namespace halvern::platform {

namespace {

UINT OutputCodePage() noexcept {
    const UINT console = GetConsoleOutputCP();
    return console != 0 ? console : GetACP();
}

UINT InputCodePage() noexcept {
    const UINT console = GetConsoleCP();
    return console != 0 ? console : GetACP();
}

std::string FromCodePage(UINT codePage, std::string_view bytes) {
    if (bytes.empty()) return {};
    if (codePage == CP_UTF8) return ToUtf8(ToWide(bytes));
    const int length = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (length <= 0) return ToUtf8(ToWide(bytes));
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), length);
    return ToUtf8(wide);
}

std::string ToCodePage(UINT codePage, std::string_view utf8) {
    if (utf8.empty() || codePage == CP_UTF8) return std::string(utf8);
    const std::wstring wide = ToWide(utf8);
    const int length =
        WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (length <= 0) return std::string(utf8);
    std::string bytes(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(), length, nullptr,
                        nullptr);
    return bytes;
}

bool IsEndOfPipe(DWORD error) noexcept {
    return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF || error == ERROR_PIPE_NOT_CONNECTED;
}

// How often a stoppable reader looks for new output once the pipe has gone
// quiet. Right after a read it looks again at once and then backs off: a
// writer that waited for its last piece to be read (a flushed line) writes
// the next one straight away, and a full poll per line would throttle it.
constexpr uint32_t kStoppableReadPollMs = 10;

}  // namespace

// --- PipeReader ---------------------------------------------------------------

// For a stoppable reader: waits until the pipe holds data (its amount in
// available) and answers true, or answers false at the end of the stream or
// once the stop is cancelled. A blocking read could not be ended that way.
bool PipeReader::WaitForData(unsigned long& available) {
    uint32_t pollMs = 0;
    for (;;) {
        if (stop_.IsCancellationRequested()) return false;
        DWORD held = 0;
        if (!PeekNamedPipe(handle_.Get(), nullptr, 0, nullptr, &held, nullptr)) {
            const DWORD error = GetLastError();
            if (IsEndOfPipe(error)) return false;
            ThrowWin32Error(error, "Cannot read from the child process");
        }
        if (held > 0) {
            available = held;
            return true;
        }
        if (pollMs > 0) stop_.WaitForCancellation(pollMs);
        pollMs = std::min(std::max(pollMs * 2, 1u), kStoppableReadPollMs);
    }
}

// Appends the next chunk; false at the end of the stream.
bool PipeReader::Fill() {
    if (ended_) return false;
    if (position_ > 0) {
        buffer_.erase(0, position_);
        position_ = 0;
    }
    char chunk[4096];
    for (;;) {
        DWORD wanted = sizeof(chunk);
        if (stop_.CanBeCanceled()) {
            unsigned long available = 0;
            if (!WaitForData(available)) {
                ended_ = true;
                return false;
            }
            wanted = std::min<DWORD>(wanted, static_cast<DWORD>(available));
        }
        DWORD read = 0;
        if (!ReadFile(handle_.Get(), chunk, wanted, &read, nullptr)) {
            const DWORD error = GetLastError();
            if (IsEndOfPipe(error)) {
                ended_ = true;
                return false;
            }
            ThrowWin32Error(error, "Cannot read from the child process");
        }
        if (read == 0) continue;  // a zero-length write, not the end
        buffer_.append(chunk, read);
        return true;
    }
}

size_t PipeReader::UnitSize() const noexcept {
    return encoding_ == Encoding::Utf16LittleEndian || encoding_ == Encoding::Utf16BigEndian ? 2 : 1;
}

unsigned PipeReader::Utf16Unit(unsigned char first, unsigned char second) const noexcept {
    return encoding_ == Encoding::Utf16LittleEndian ? (first | (second << 8)) : ((first << 8) | second);
}

std::string PipeReader::Decode(std::string_view bytes) const {
    switch (encoding_) {
        case Encoding::Utf8:
            return ToUtf8(ToWide(bytes));
        case Encoding::Utf16LittleEndian:
        case Encoding::Utf16BigEndian: {
            std::wstring wide;
            wide.reserve(bytes.size() / 2);
            for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
                wide += static_cast<wchar_t>(Utf16Unit(bytes[i], bytes[i + 1]));
            }
            return ToUtf8(wide);
        }
        case Encoding::CodePage:
            break;
    }
    return FromCodePage(OutputCodePage(), bytes);
}

// A byte-order mark at the start selects the encoding.
void PipeReader::DetectEncoding() {
    if (started_) return;
    for (;;) {
        const std::string_view head(buffer_);
        const bool mayBeMark = (!head.empty() && head.size() < 3 && head[0] == '\xEF') ||
                               (head.size() < 2 && (head.empty() || head[0] == '\xFF' || head[0] == '\xFE'));
        if (!mayBeMark || !Fill()) break;
    }
    const std::string_view head(buffer_);
    if (head.substr(0, 3) == "\xEF\xBB\xBF") {
        encoding_ = Encoding::Utf8;
        position_ = 3;
    } else if (head.substr(0, 2) == "\xFF\xFE") {
        encoding_ = Encoding::Utf16LittleEndian;
        position_ = 2;
    } else if (head.substr(0, 2) == "\xFE\xFF") {
        encoding_ = Encoding::Utf16BigEndian;
        position_ = 2;
    }
    started_ = true;
}

std::optional<std::string> PipeReader::ReadLine() {
    if (!handle_) throw ObjectDisposedException("The stream is closed.");
    DetectEncoding();
    const size_t unit = UnitSize();
    std::string line;
    bool any = false;
    for (;;) {
        if (buffer_.size() - position_ < unit) {
            if (!Fill()) {
                if (!any) return std::nullopt;
                return Decode(line);
            }
            continue;
        }
        unsigned value = static_cast<unsigned char>(buffer_[position_]);
        if (unit == 2) value = Utf16Unit(buffer_[position_], buffer_[position_ + 1]);
        const size_t at = position_;
        position_ += unit;
        if (skipLineFeed_) {
            skipLineFeed_ = false;
            if (value == '\n') continue;
        }
        if (value == '\n') return Decode(line);
        if (value == '\r') {
            skipLineFeed_ = true;
            return Decode(line);
        }
        any = true;
        line.append(buffer_, at, unit);
    }
}

std::string PipeReader::ReadToEnd() {
    std::string text;
    bool first = true;
    while (auto line = ReadLine()) {
        if (!first) text += "\r\n";
        text += *line;
        first = false;
    }
    return text;
}

std::string PipeReader::ReadToEndKeepingLast(size_t maxBytes) {
    if (!handle_) throw ObjectDisposedException("The stream is closed.");
    DetectEncoding();
    const size_t unit = UnitSize();
    maxBytes -= maxBytes % unit;
    bool cut = false;
    const auto keepLast = [&] {
        const size_t held = buffer_.size() - position_;
        if (held <= maxBytes) return;
        const size_t drop = held - maxBytes;
        position_ += drop - drop % unit;  // whole code units only
        cut = true;
    };
    keepLast();
    while (Fill()) keepLast();
    size_t from = position_;
    // A UTF-8 character cut by the limit is dropped whole.
    const bool utf8 =
        encoding_ == Encoding::Utf8 || (encoding_ == Encoding::CodePage && OutputCodePage() == CP_UTF8);
    if (cut && utf8) {
        while (from < buffer_.size() && (static_cast<unsigned char>(buffer_[from]) & 0xC0) == 0x80) ++from;
    }
    std::string text = Decode(std::string_view(buffer_).substr(from));
    buffer_.clear();
    position_ = 0;
    return text;
}

// --- PipeWriter ---------------------------------------------------------------

void PipeWriter::WriteLine(std::string_view line) {
    if (!handle_) throw ObjectDisposedException("The stream is closed.");
    const std::string bytes = ToCodePage(InputCodePage(), line) + "\r\n";
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        if (!WriteFile(handle_.Get(), bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written,
                       nullptr)) {
            ThrowWin32Error(GetLastError(), "Cannot write to the child process");
        }
        done += written;
    }
}

// --- Child pipes --------------------------------------------------------------

ChildPipe CreateChildPipe(PipeDirection direction) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    ChildPipe pipe;
    const bool toChild = direction == PipeDirection::ToChild;
    KernelHandle& readEnd = toChild ? pipe.childEnd : pipe.ownEnd;
    KernelHandle& writeEnd = toChild ? pipe.ownEnd : pipe.childEnd;
    if (!CreatePipe(readEnd.Put(), writeEnd.Put(), &inheritable, 0)) {
        ThrowWin32Error(GetLastError(), "Cannot create a pipe");
    }
    SetHandleInformation(pipe.ownEnd.Get(), HANDLE_FLAG_INHERIT, 0);
    return pipe;
}

}  // namespace halvern::platform
