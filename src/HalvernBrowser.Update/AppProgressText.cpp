#include "HalvernBrowser.Update/AppProgressText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "HalvernBrowser.Update/AppUpdateStatusText.h"
#include "HalvernBrowser.Update/AppUpdateStatusWords.h"
#include "Platform/Errors.h"
#include "Platform/Text.h"

namespace halvern::update::AppProgressText {
namespace {

using platform::IsBlank;

// Invariant-culture texts of the values that have no digits.
bool FormatNonFinite(double value, std::string& text) {
    if (std::isnan(value)) text = "NaN";
    else if (std::isinf(value)) text = value > 0 ? "Infinity" : "-Infinity";
    else return false;
    return true;
}

// The value with a fixed number of decimals: first reduced to 15 significant
// digits, then rounded half away from zero on those decimal digits, so 0.15
// reads 0.2 although the nearest double lies below it.
std::string FormatFixed(double value, int decimals) {
    std::string special;
    if (FormatNonFinite(value, special)) return special;

    // |value| = d.dddddddddddddd x 10^exponent
    char scientific[40];
    std::snprintf(scientific, sizeof scientific, "%.14e", std::fabs(value));
    std::string digits(1, scientific[0]);
    digits.append(scientific + 2, 14);
    const int exponent = std::atoi(scientific + 17);

    // scaled = |value| x 10^decimals as whole digits; count = its digits before rounding.
    const int count = exponent + 1 + decimals;
    std::string scaled;
    if (count >= 15) {
        scaled = digits + std::string(static_cast<size_t>(count - 15), '0');
    } else if (count >= 0) {
        scaled = count > 0 ? digits.substr(0, static_cast<size_t>(count)) : "0";
        if (digits[static_cast<size_t>(count)] >= '5') {
            int i = static_cast<int>(scaled.size()) - 1;
            while (i >= 0 && scaled[static_cast<size_t>(i)] == '9') scaled[static_cast<size_t>(i--)] = '0';
            if (i >= 0) ++scaled[static_cast<size_t>(i)];
            else scaled.insert(scaled.begin(), '1');
        }
    } else {
        scaled = "0";
    }
    if (scaled.size() < static_cast<size_t>(decimals) + 1) {
        scaled.insert(0, static_cast<size_t>(decimals) + 1 - scaled.size(), '0');
    }
    const size_t point = scaled.size() - static_cast<size_t>(decimals);
    std::string integerPart = scaled.substr(0, point);
    const std::string fraction = scaled.substr(point);
    const size_t firstNonZero = integerPart.find_first_not_of('0');
    integerPart = firstNonZero == std::string::npos ? "0" : integerPart.substr(firstNonZero);

    std::string text;
    const bool zero = integerPart == "0" && fraction.find_first_not_of('0') == std::string::npos;
    if (value < 0 && !zero) text.push_back('-');
    text += integerPart;
    if (decimals > 0) text += "." + fraction;
    return text;
}

}  // namespace

std::string FormatPercent(double progress) {
    std::string special;
    if (FormatNonFinite(progress, special)) {
        // Clamping keeps infinities inside 0..100; NaN stays NaN.
        if (std::isinf(progress)) return progress > 0 ? "100%" : "0%";
        return special + "%";
    }
    // nearbyint follows the default rounding mode: halves to the even neighbour.
    double rounded = std::nearbyint(progress);
    if (rounded < 0) rounded = 0;
    if (rounded > 100) rounded = 100;
    return std::to_string(static_cast<int>(rounded)) + "%";
}

int32_t ScaleProgress(double progress, int32_t width) {
    if (width < 0) throw ArgumentException("The width must not be negative.");
    const double scaled = std::ceil(progress / 100 * width);
    if (std::isnan(scaled)) return 0;
    if (scaled <= 0) return 0;
    if (scaled >= width) return width;
    return static_cast<int32_t>(scaled);
}

std::string FormatDownloadSpeed(double bytesPerSecond) {
    const std::string prefix = kDownloadingPrefix;
    if (bytesPerSecond < 1024) return prefix + FormatFixed(bytesPerSecond, 0) + "B/s";
    if (bytesPerSecond < 1048576) return prefix + FormatFixed(bytesPerSecond / 1024, 1) + "KB/s";
    return prefix + FormatFixed(bytesPerSecond / 1048576, 1) + "MB/s";
}

std::string StubStatusText(const std::optional<std::string>& state, double bytesPerSecond,
                           const std::optional<std::string>& overrideText,
                           const std::optional<std::string>& queuedText) {
    if (!IsBlank(overrideText)) return *overrideText;
    const std::string_view word = state ? std::string_view(*state) : std::string_view();
    if (state) {
        if (word == StatusWords::Ready) return kDownloadComplete;
        if (word == StatusWords::Failed) return kDownloadFailed;
        if (word == StatusWords::Queued) return IsBlank(queuedText) ? kPreparingDownload : *queuedText;
        if (word == StatusWords::Cancelled) return AppUpdateStatusText::kCancelled;
        if (word == StatusWords::Verifying) return AppUpdateStatusText::kVerifying;
        if (word == StatusWords::Connecting) return AppUpdateStatusText::kConnecting;
        if (word == StatusWords::Downloading) return FormatDownloadSpeed(bytesPerSecond);
    }
    return kPreparingDownload;
}

}  // namespace halvern::update::AppProgressText
