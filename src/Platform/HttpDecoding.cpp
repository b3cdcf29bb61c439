// Content decoding of response bodies: gzip and deflate with zlib, br with
// the Brotli decoder. A compressed stream that ends early is an I/O error, so
// a cut connection never passes for a complete body.

#include <brotli/decode.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "Platform/Errors.h"
#include "Platform/Http.h"
#include "Platform/Text.h"

namespace halvern::platform {

namespace {

constexpr size_t kInputSize = 64 * 1024;

class DecodingStreamBase : public HttpBodyStream {
public:
    explicit DecodingStreamBase(std::unique_ptr<HttpBodyStream> raw) : raw_(std::move(raw)), input_(kInputSize) {}

    void Close() noexcept override {
        closed_ = true;
        if (raw_) raw_->Close();
    }

protected:
    // Refills the input; false at the end of the raw body.
    bool Refill(const CancellationToken& token) {
        size_t n = raw_->Read(input_.data(), input_.size(), token);
        inputPos_ = 0;
        inputLen_ = n;
        return n > 0;
    }
    void CheckOpen() const {
        if (closed_) throw ObjectDisposedException("The response body is closed.");
    }

    std::unique_ptr<HttpBodyStream> raw_;
    std::vector<uint8_t> input_;
    size_t inputPos_ = 0;
    size_t inputLen_ = 0;
    bool rawEnded_ = false;
    bool finished_ = false;
    bool closed_ = false;
};

class ZlibStream final : public DecodingStreamBase {
public:
    ZlibStream(std::unique_ptr<HttpBodyStream> raw, bool gzip) : DecodingStreamBase(std::move(raw)), gzip_(gzip) {
        std::memset(&z_, 0, sizeof z_);
    }
    ~ZlibStream() override {
        if (initialised_) inflateEnd(&z_);
    }

    size_t Read(void* buffer, size_t size, const CancellationToken& token) override {
        CheckOpen();
        if (size == 0) return 0;
        while (!finished_) {
            if (inputPos_ == inputLen_ && !rawEnded_) {
                rawEnded_ = !Refill(token);
            }
            if (inputPos_ == inputLen_ && rawEnded_) {
                if (!sawInput_) {
                    // An empty body carries no stream to decode.
                    finished_ = true;
                    break;
                }
                throw IOException("The compressed response body ended before its end.");
            }
            if (!initialised_) Initialise();
            sawInput_ = true;
            z_.next_in = input_.data() + inputPos_;
            z_.avail_in = static_cast<uInt>(inputLen_ - inputPos_);
            z_.next_out = static_cast<Bytef*>(buffer);
            z_.avail_out = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
            int rc = inflate(&z_, Z_NO_FLUSH);
            inputPos_ = inputLen_ - z_.avail_in;
            size_t produced = static_cast<size_t>(z_.next_out - static_cast<Bytef*>(buffer));
            if (rc == Z_STREAM_END) {
                if (gzip_) {
                    // Another gzip member may follow.
                    inflateReset(&z_);
                    if (!MoreInputFollows(token)) finished_ = true;
                } else {
                    finished_ = true;
                }
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                throw IOException(std::string("The compressed response body is damaged (") +
                                  (z_.msg ? z_.msg : "zlib error " + std::to_string(rc)) + ").");
            }
            if (produced > 0) return produced;
        }
        return 0;
    }

private:
    void Initialise() {
        int windowBits = 15 + 16;
        if (!gzip_) {
            // "deflate" is meant to be zlib-wrapped, yet many servers send a
            // raw deflate stream: a valid zlib header decides.
            bool wrapped = inputLen_ - inputPos_ >= 2 && (input_[inputPos_] & 0x0F) == 8 &&
                           (input_[inputPos_] >> 4) <= 7 &&
                           ((input_[inputPos_] << 8) | input_[inputPos_ + 1]) % 31 == 0;
            windowBits = wrapped ? 15 : -15;
        }
        if (inflateInit2(&z_, windowBits) != Z_OK) throw IOException("The decompressor could not start.");
        initialised_ = true;
    }

    bool MoreInputFollows(const CancellationToken& token) {
        if (inputPos_ < inputLen_) return true;
        if (rawEnded_) return false;
        rawEnded_ = !Refill(token);
        return !rawEnded_;
    }

    z_stream z_;
    bool gzip_;
    bool initialised_ = false;
    bool sawInput_ = false;
};

class BrotliStream final : public DecodingStreamBase {
public:
    explicit BrotliStream(std::unique_ptr<HttpBodyStream> raw) : DecodingStreamBase(std::move(raw)) {
        state_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        if (state_ == nullptr) throw IOException("The Brotli decoder could not start.");
    }
    ~BrotliStream() override { BrotliDecoderDestroyInstance(state_); }

    size_t Read(void* buffer, size_t size, const CancellationToken& token) override {
        CheckOpen();
        if (size == 0) return 0;
        while (!finished_) {
            if (inputPos_ == inputLen_ && !rawEnded_ && needInput_) {
                rawEnded_ = !Refill(token);
            }
            if (inputPos_ == inputLen_ && rawEnded_ && needInput_) {
                if (!sawInput_) {
                    // An empty body carries no stream to decode.
                    finished_ = true;
                    break;
                }
                throw IOException("The compressed response body ended before its end.");
            }
            sawInput_ = sawInput_ || inputLen_ > 0;
            size_t availableIn = inputLen_ - inputPos_;
            const uint8_t* nextIn = input_.data() + inputPos_;
            size_t availableOut = size;
            uint8_t* nextOut = static_cast<uint8_t*>(buffer);
            BrotliDecoderResult rc =
                BrotliDecoderDecompressStream(state_, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
            inputPos_ = inputLen_ - availableIn;
            size_t produced = size - availableOut;
            switch (rc) {
                case BROTLI_DECODER_RESULT_SUCCESS:
                    finished_ = true;
                    break;
                case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                    needInput_ = true;
                    break;
                case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                    needInput_ = false;
                    break;
                default:
                    throw IOException(std::string("The compressed response body is damaged (") +
                                      BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_)) + ").");
            }
            if (produced > 0) return produced;
        }
        return 0;
    }

private:
    BrotliDecoderState* state_ = nullptr;
    bool needInput_ = true;
    bool sawInput_ = false;
};

}  // namespace

std::unique_ptr<HttpBodyStream> MakeDecodingBodyStream(std::string_view coding, std::unique_ptr<HttpBodyStream> raw) {
    if (EqualsIgnoreAsciiCase(coding, "gzip") || EqualsIgnoreAsciiCase(coding, "x-gzip")) {
        return std::make_unique<ZlibStream>(std::move(raw), true);
    }
    if (EqualsIgnoreAsciiCase(coding, "deflate")) {
        return std::make_unique<ZlibStream>(std::move(raw), false);
    }
    if (EqualsIgnoreAsciiCase(coding, "br")) {
        return std::make_unique<BrotliStream>(std::move(raw));
    }
    throw NotSupportedException("The content coding \"" + std::string(coding) + "\" cannot be decoded.");
}

}  // namespace halvern::platform
