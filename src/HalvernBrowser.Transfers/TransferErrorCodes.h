#pragma once
// The codes an HttpDownloadException carries as its message.

namespace halvern::transfers::TransferErrorCodes {

inline constexpr const char* ContentEncodingUnsupported = "CONTENT_ENCODING_UNSUPPORTED";
inline constexpr const char* ResumeValidatorRequired = "RESUME_VALIDATOR_REQUIRED";
inline constexpr const char* RangeNotHonored = "RANGE_NOT_HONORED";
inline constexpr const char* RemoteChanged = "REMOTE_CHANGED";
inline constexpr const char* RangeInvalid = "RANGE_INVALID";
inline constexpr const char* HttpError = "HTTP_ERROR";
inline constexpr const char* SizeMismatch = "SIZE_MISMATCH";
inline constexpr const char* RemoteTruncated = "REMOTE_TRUNCATED";

}  // namespace halvern::transfers::TransferErrorCodes
