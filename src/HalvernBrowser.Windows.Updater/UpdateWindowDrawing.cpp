// The frame of the progress window: its elements, the GDI fallbacks and the
// rounded mask.

#include <algorithm>
#include <array>
#include <cmath>

#include "HalvernBrowser.Windows.Updater/UpdateWindow.h"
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

constexpr int kChevronPitch = 9;
constexpr int kChevronRowY = 326;
constexpr int kChevronWidth = 8;
constexpr int kChevronHeight = 14;

// GDI writes alpha 0 into every pixel of a 32-bit DIB it draws on, which would
// make those pixels vanish on the layered window: make them opaque again.
// (GetObject cannot tell a top-down DIB, so the caller hands its buffer in.)
void RestoreOpaqueAlpha(uint32_t* pixels, int left, int top, int right, int bottom) {
    if (!pixels) return;
    NativeWindow::GdiFlush();
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, UpdateWindow::kWidth);
    bottom = std::min(bottom, UpdateWindow::kHeight);
    for (int y = top; y < bottom; ++y) {
        uint32_t* row = pixels + static_cast<size_t>(y) * UpdateWindow::kWidth;
        for (int x = left; x < right; ++x) {
            if ((row[x] >> 24) == 0) row[x] |= 0xFF000000u;
        }
    }
}

}  // namespace

void UpdateWindow::Draw(HDC dc, uint32_t* pixels, const UpdateSession& session, NativeWindow::GpImage* logo,
                        NativeWindow::GpImage* box) {
    DrawLabel(dc, pixels, kTitle, 20, 13, 140, 28, kTitleColour, 16, kNormalWeight, kSingleLineTopLeft);
    DrawLabel(dc, pixels, "\u2013", 259, 5, 44, 42, kGlyphColour, 30, kNormalWeight, kSingleLineCentred);
    DrawLabel(dc, pixels, "\u00D7", 303, 5, 44, 42, kGlyphColour, 30, kNormalWeight, kSingleLineCentred);
    NativeWindow::DrawImage(box, dc, 45, 152, 248, 138);
    NativeWindow::DrawImage(logo, dc, 106, 42, 142, 142);

    // The session never leaves the percent unset; an empty value stands for none.
    std::string percent = session.PercentText();
    if (percent.empty()) percent = "0%";
    DrawLabel(dc, pixels, percent, 0, 269, 355, 48, kPercentColour, 36, kNormalWeight, kSingleLineCentred);

    // One read per frame: the poll thread replaces the list whole.
    const ChevronList chevrons = session.Chevrons();
    if (chevrons) {
        const int start = ChevronRowStart(static_cast<int>(chevrons->size()));
        int x = start;
        for (const ChevronItem& item : *chevrons) {
            DrawChevron(dc, pixels, x, kChevronRowY, item.IsFilled ? kChevronFilledColour : kChevronEmptyColour);
            x += kChevronPitch;
        }
    }

    DrawLabel(dc, pixels, session.SpeedText(), 16, 382, 323, 22, kBottomLineColour, 14, kNormalWeight, kSingleLineCentredTop);
}

void UpdateWindow::DrawLabel(HDC dc, uint32_t* pixels, const std::string& text, int x, int y, int width, int height, COLORREF colour,
                             int size, int weight, UINT flags) {
    if (NativeWindow::DrawTextGdiplus(dc, text, x, y, width, height, colour, size, weight, flags)) return;

    const HFONT font = NativeWindow::CreateLabelFont(size, weight);
    const HGDIOBJ previous = NativeWindow::SelectObject(dc, font);
    NativeWindow::SetBkMode(dc, TRANSPARENT);
    NativeWindow::SetTextColor(dc, colour);
    std::wstring wide = platform::ToWide(text);
    RECT box{x, y, x + width, y + height};
    NativeWindow::DrawTextW(dc, wide.data(), static_cast<int>(wide.size()), &box, flags);
    NativeWindow::SelectObject(dc, previous);
    if (font) NativeWindow::DeleteObject(font);
    RestoreOpaqueAlpha(pixels, x, y, x + width, y + height);
}

void UpdateWindow::DrawChevron(HDC dc, uint32_t* pixels, int x, int y, COLORREF colour) {
    const std::array<NativeWindow::Point, 6> points{{
        {x, y},
        {x + 2, y},
        {x + kChevronWidth, y + 7},
        {x + 2, y + kChevronHeight},
        {x, y + kChevronHeight},
        {x + 6, y + 7},
    }};
    if (NativeWindow::FillPolygonGdiplus(dc, points, colour)) return;

    const HBRUSH brush = NativeWindow::CreateSolidBrush(colour);
    const HPEN pen = NativeWindow::CreatePen(PS_SOLID, 1, colour);
    const HGDIOBJ previousBrush = NativeWindow::SelectObject(dc, brush);
    const HGDIOBJ previousPen = NativeWindow::SelectObject(dc, pen);
    NativeWindow::Polygon(dc, points.data(), static_cast<int>(points.size()));
    NativeWindow::SelectObject(dc, previousPen);
    NativeWindow::SelectObject(dc, previousBrush);
    NativeWindow::DeleteObject(pen);
    NativeWindow::DeleteObject(brush);
    // The one-pixel outline reaches the far edges.
    RestoreOpaqueAlpha(pixels, x, y, x + kChevronWidth + 1, y + kChevronHeight + 1);
}

int UpdateWindow::ChevronRowStart(int count) { return (kWidth - kChevronPitch * count) / 2; }

POINT UpdateWindow::WindowPosition(int screenWidth, int screenHeight) {
    int x = (screenWidth - kWidth) / 2;
    int y = (screenHeight - kHeight) / 2;
    if (x < 1) x = 0;
    if (y < 1) y = 0;
    return POINT{x, y};
}

UpdateWindow::TopBandAction UpdateWindow::HitTestTopBand(int x, int y) {
    if (y > kTopBandBottom) return TopBandAction::None;
    if (x >= 303) return TopBandAction::Close;
    if (x >= 259) return TopBandAction::Minimise;
    return TopBandAction::Drag;
}

uint8_t UpdateWindow::FadeAlpha(double elapsedMs) {
    const double t = elapsedMs / kFadeMs;
    // Rounds halves to the even neighbour (the default floating-point rounding).
    const double alpha = std::nearbyint(255.0 * (1.0 - t * t * (3.0 - 2.0 * t)));
    return static_cast<uint8_t>(std::clamp(alpha, 0.0, 255.0));
}

void UpdateWindow::ApplyRoundedMask(uint32_t* pixels) {
    auto at = [pixels](int x, int y) -> uint32_t& { return pixels[x + kWidth * y]; };
    for (int x = 26; x <= 328; ++x) {
        at(x, 0) = kBorderPixel;
        at(x, kHeight - 1) = kBorderPixel;
    }
    for (int y = 26; y <= 391; ++y) {
        at(0, y) = kBorderPixel;
        at(kWidth - 1, y) = kBorderPixel;
    }
    for (int n = 0; n < kCornerCentre; ++n) {
        for (int j = 0; j < kCornerCentre; ++j) {
            const uint8_t outer = CornerCoverage(j, n, kCornerCentre, kOuterRadius);
            const uint8_t inner = CornerCoverage(j, n, kCornerCentre, kInnerRadius);
            BlendCornerPixel(pixels, j, n, outer, inner);
            BlendCornerPixel(pixels, kWidth - 1 - j, n, outer, inner);
            BlendCornerPixel(pixels, j, kHeight - 1 - n, outer, inner);
            BlendCornerPixel(pixels, kWidth - 1 - j, kHeight - 1 - n, outer, inner);
        }
    }
}

uint8_t UpdateWindow::CornerCoverage(int x, int y, int centre, int radius) {
    int count = 0;
    const double limit = static_cast<double>(radius * radius);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            const double dy = (centre - y) - (i + 0.5) * 0.25;
            const double dx = (centre - x) - (j + 0.5) * 0.25;
            if (limit >= dx * dx + dy * dy) ++count;
        }
    }
    return static_cast<uint8_t>((count * 255 + 8) / 16);
}

void UpdateWindow::BlendCornerPixel(uint32_t* pixels, int x, int y, uint8_t outer, uint8_t inner) {
    if (inner == 255) return;
    uint32_t& pixel = pixels[x + kWidth * y];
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
