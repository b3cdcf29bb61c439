#pragma once
// Anonymous pipes to a child's standard streams: the engine's reading and
// writing ends, and the pipe made for one redirected stream.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Cancellation.h"
#include "Platform/Ownership.h"

namespace halvern::platform {

// The engine's end of a child's standard output or error. Text is decoded
// from the code page of the calling process's console (or the ANSI code page
// without a console) unless the stream starts with a byte-order mark, which
// then selects UTF-8 or UTF-16. Lines come out as UTF-8. One reader thread.
class PipeReader {
public:
    PipeReader() = default;
    // Takes the pipe's read end and closes it with the reader.
    explicit PipeReader(void* handle) noexcept : handle_(handle) {}
    PipeReader(PipeReader&& other) noexcept = default;
    PipeReader& operator=(PipeReader&& other) noexcept = default;

    // The next line without its end (LF, CR or CR LF); none at the end of the
    // stream. Raises IOException on a read failure; ObjectDisposedException
    // once closed.
    std::optional<std::string> ReadLine();
    // Everything up to the end of the stream.
    std::string ReadToEnd();
    // Everything up to the end of the stream as it was written (line ends
    // kept), of which only the last maxBytes bytes are kept.
    std::string ReadToEndKeepingLast(size_t maxBytes);
    // From now on reads take only what the pipe already holds, and once the
    // token is cancelled the stream reads as ended: a descendant that
    // inherited the child's end cannot keep a reader waiting. Set it before
    // the first read.
    void EndWhen(const CancellationToken& stop) { stop_ = stop; }
    void Close() noexcept { handle_.Reset(); }
    bool IsOpen() const noexcept { return static_cast<bool>(handle_); }

private:
    enum class Encoding { CodePage, Utf8, Utf16LittleEndian, Utf16BigEndian };

    bool Fill();
    bool WaitForData(unsigned long& available);
    void DetectEncoding();
    // Bytes per code unit of the stream's encoding.
    size_t UnitSize() const noexcept;
    unsigned Utf16Unit(unsigned char first, unsigned char second) const noexcept;
    std::string Decode(std::string_view bytes) const;

    KernelHandle handle_;
    CancellationToken stop_;
    std::string buffer_;
    size_t position_ = 0;
    bool started_ = false;
    bool ended_ = false;
    bool skipLineFeed_ = false;
    Encoding encoding_ = Encoding::CodePage;
};

// The engine's end of a child's standard input.
class PipeWriter {
public:
    PipeWriter() = default;
    // Takes the pipe's write end and closes it with the writer.
    explicit PipeWriter(void* handle) noexcept : handle_(handle) {}

    // Writes the line and CR LF, then flushes. IOException on failure (a child
    // that has gone away: broken pipe); ObjectDisposedException once closed.
    void WriteLine(std::string_view line);
    void Close() noexcept { handle_.Reset(); }
    bool IsOpen() const noexcept { return static_cast<bool>(handle_); }

private:
    KernelHandle handle_;
};

// The pipe of one redirected stream: the end the child inherits and the end
// this process keeps, which no child inherits.
struct ChildPipe {
    KernelHandle childEnd;
    KernelHandle ownEnd;
};
// ToChild: the child's standard input; FromChild: its output or error.
enum class PipeDirection { ToChild, FromChild };
ChildPipe CreateChildPipe(PipeDirection direction);

}  // namespace halvern::platform
