// The frame of the progress window: its elements, the GDI fallbacks and the
// rounded mask.

#include <algorithm>
#include <array>
#include <cmath>

#include "HalvernBrowser.Windows.Updater/NativeHandles.h"
#include "HalvernBrowser.Windows.Updater/UpdateWindow.h"
#include "HalvernBrowser.Windows.Updater/WindowTexts.h"
#include "Platform/Text.h"

namespace halvern::windows_updater {

namespace {

constexpr int kNormalWeight = 400;
constexpr UINT kSingleLineTopLeft = DT_SINGLELINE | DT_LEFT | DT_TOP;
constexpr UINT kSingleLineCentred = DT_SINGLELINE | DT_CENTER | DT_VCENTER;
constexpr UINT kSingleLineCentredTop = DT_SINGLELINE | DT_CENTER | DT_TOP;

constexpr COLORREF kTitleColour = 0x403732;
constexpr COLORREF kGlyphColour = 0x80726B;
constexpr COLORREF kPercentColour = 0x271811;
constexpr COLORREF kChevronFilledColour = 0x271811;
constexpr COLORREF kChevronEmptyColour = 0xD0C9C5;
constexpr COLORREF kBottomLineColour = 0xAFA39C;

// GDI writes alpha 0 into every pixel of a 32-bit DIB it draws on, which would
// make those pixels vanish on the layered window: make them opaque again.
// (GetObject cannot tell a top-down DIB, so the caller hands its buffer in.)
void RestoreOpaqueAlpha(uint32_t* pixels, int left, int top, int right, int bottom) {
    if (!pixels) return;
    NativeWindow::GdiFlush();
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, kWindowWidth);
    bottom = std::min(bottom, kWindowHeight);
    for (int y = top; y < bottom; ++y) {
        uint32_t* row = pixels + static_cast<size_t>(y) * kWindowWidth;
        for (int x = left; x < right; ++x) {
            if ((row[x] >> 24) == 0) row[x] |= 0xFF000000u;
        }
    }
}

}  // namespace

void UpdateWindow::Draw(HDC dc, uint32_t* pixels, const SessionView& view, NativeWindow::GpImage* logo,
                        NativeWindow::GpImage* box) {
    const auto label = [dc, pixels](const std::string& text, const LayoutBox& at, COLORREF colour, int size,
                                    UINT flags) {
        DrawLabel(dc, pixels, text, at.x, at.y, at.width, at.height, colour, size, kNormalWeight, flags);
    };
    const auto picture = [dc](NativeWindow::GpImage* image, const LayoutBox& at) {
        NativeWindow::DrawImage(image, dc, at.x, at.y, at.width, at.height);
    };
    label(WindowTexts::kTitle, kTitleBox, kTitleColour, 16, kSingleLineTopLeft);
    label("\u2013", kMinimiseGlyphBox, kGlyphColour, 30, kSingleLineCentred);
    label("\u00D7", kCloseGlyphBox, kGlyphColour, 30, kSingleLineCentred);
    picture(box, kBoxPictureBox);
    picture(logo, kLogoPictureBox);

    // The session never leaves the percent unset; an empty value stands for none.
    label(view.PercentText.empty() ? std::string("0%") : view.PercentText, kPercentBox, kPercentColour, 36,
          kSingleLineCentred);

    if (view.Chevrons) {
        int x = ChevronRowStart(static_cast<int>(view.Chevrons->size()));
        for (const ChevronItem& item : *view.Chevrons) {
            DrawChevron(dc, pixels, x, kChevronRowY, item.IsFilled ? kChevronFilledColour : kChevronEmptyColour);
            x += kChevronPitch;
        }
    }

    label(view.SpeedText, kBottomLineBox, kBottomLineColour, 14, kSingleLineCentredTop);
}

void UpdateWindow::DrawLabel(HDC dc, uint32_t* pixels, const std::string& text, int x, int y, int width, int height, COLORREF colour,
                             int size, int weight, UINT flags) {
    if (NativeWindow::DrawTextGdiplus(dc, text, x, y, width, height, colour, size, weight, flags)) return;

    {
        const GdiObject<HFONT> font(NativeWindow::CreateLabelFont(size, weight));
        const auto selected = SelectForScope(dc, font.Get());
        NativeWindow::SetBkMode(dc, TRANSPARENT);
        NativeWindow::SetTextColor(dc, colour);
        std::wstring wide = platform::ToWide(text);
        RECT box{x, y, x + width, y + height};
        NativeWindow::DrawTextW(dc, wide.data(), static_cast<int>(wide.size()), &box, flags);
    }
    RestoreOpaqueAlpha(pixels, x, y, x + width, y + height);
}

void UpdateWindow::DrawChevron(HDC dc, uint32_t* pixels, int x, int y, COLORREF colour) {
    const std::array<NativeWindow::Point, 6> points = ChevronOutline(x, y);
    if (NativeWindow::FillPolygonGdiplus(dc, points, colour)) return;

    {
        const GdiObject<HBRUSH> brush(NativeWindow::CreateSolidBrush(colour));
        const GdiObject<HPEN> pen(NativeWindow::CreatePen(PS_SOLID, 1, colour));
        const auto brushSelected = SelectForScope(dc, brush.Get());
        const auto penSelected = SelectForScope(dc, pen.Get());
        NativeWindow::Polygon(dc, points.data(), static_cast<int>(points.size()));
    }
    // The one-pixel outline reaches the far edges.
    RestoreOpaqueAlpha(pixels, x, y, x + kChevronWidth + 1, y + kChevronHeight + 1);
}

uint8_t UpdateWindow::FadeAlpha(double elapsedMs) {
    // A late frame reads t beyond 1, where the curve climbs back up.
    const double t = std::clamp(elapsedMs / kFadeMs, 0.0, 1.0);
    // Rounds halves to the even neighbour (the default floating-point rounding).
    const double alpha = std::nearbyint(255.0 * (1.0 - t * t * (3.0 - 2.0 * t)));
    return static_cast<uint8_t>(std::clamp(alpha, 0.0, 255.0));
}

void UpdateWindow::ApplyRoundedMask(uint32_t* pixels) {
    auto at = [pixels](int x, int y) -> uint32_t& { return pixels[x + kWindowWidth * y]; };
    // The border between the corner squares.
    for (int x = kCornerCentre; x < kWindowWidth - kCornerCentre; ++x) {
        at(x, 0) = kBorderPixel;
        at(x, kWindowHeight - 1) = kBorderPixel;
    }
    for (int y = kCornerCentre; y < kWindowHeight - kCornerCentre; ++y) {
        at(0, y) = kBorderPixel;
        at(kWindowWidth - 1, y) = kBorderPixel;
    }
    for (int n = 0; n < kCornerCentre; ++n) {
        for (int j = 0; j < kCornerCentre; ++j) {
            const uint8_t outer = CornerCoverage(j, n, kCornerCentre, kOuterCornerRadius);
            const uint8_t inner = CornerCoverage(j, n, kCornerCentre, kInnerCornerRadius);
            BlendCornerPixel(pixels, j, n, outer, inner);
            BlendCornerPixel(pixels, kWindowWidth - 1 - j, n, outer, inner);
            BlendCornerPixel(pixels, j, kWindowHeight - 1 - n, outer, inner);
            BlendCornerPixel(pixels, kWindowWidth - 1 - j, kWindowHeight - 1 - n, outer, inner);
        }
    }
}

void UpdateWindow::BlendCornerPixel(uint32_t* pixels, int x, int y, uint8_t outer, uint8_t inner) {
    if (inner == 255) return;
    uint32_t& pixel = pixels[x + kWindowWidth * y];
    const uint32_t r = (pixel >> 16) & 0xFF;
    const uint32_t g = (pixel >> 8) & 0xFF;
    const uint32_t b = pixel & 0xFF;
    const uint32_t d = static_cast<uint32_t>(outer - inner);
    const uint32_t newR = (r * inner + d * 0xD1 + 127) / 255;
    const uint32_t newG = (g * inner + d * 0xD9 + 127) / 255;
    const uint32_t newB = (b * inner + d * 0xE6 + 127) / 255;
    pixel = static_cast<uint32_t>(outer) << 24 | newR << 16 | newG << 8 | newB;
}

}  // namespace halvern::windows_updater
