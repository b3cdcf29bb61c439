#pragma once
// The progress window's layout in device pixels: its size, where it sits on
// the screen, the boxes of its elements, the chevron row, the rounded corners
// and the top band that reacts to the mouse. Nothing is scaled for the DPI.

#include <windows.h>

#include <array>
#include <cstdint>

namespace halvern::windows_updater {

inline constexpr int kWindowWidth = 355;
inline constexpr int kWindowHeight = 418;
inline constexpr int kWindowPixelCount = kWindowWidth * kWindowHeight;

struct LayoutBox {
    int x;
    int y;
    int width;
    int height;
};

inline constexpr LayoutBox kTitleBox{20, 13, 140, 28};
inline constexpr LayoutBox kMinimiseGlyphBox{259, 5, 44, 42};
inline constexpr LayoutBox kCloseGlyphBox{303, 5, 44, 42};
inline constexpr LayoutBox kBoxPictureBox{45, 152, 248, 138};
inline constexpr LayoutBox kLogoPictureBox{106, 42, 142, 142};
inline constexpr LayoutBox kPercentBox{0, 269, kWindowWidth, 48};
inline constexpr LayoutBox kBottomLineBox{16, 382, 323, 22};

// Chevrons 8 wide and 14 high, one every 9 pixels, centred in one row.
inline constexpr int kChevronPitch = 9;
inline constexpr int kChevronRowY = 326;
inline constexpr int kChevronWidth = 8;
inline constexpr int kChevronHeight = 14;

// Left edge of a row of count chevrons.
int ChevronRowStart(int count);
// The right-pointing chevron whose box starts at (x, y).
std::array<POINT, 6> ChevronOutline(int x, int y);

// Both corner circles are centred kCornerCentre pixels in from the two edges
// that meet at the corner; the border runs between the outer and inner circle.
inline constexpr int kCornerCentre = 26;
inline constexpr int kOuterCornerRadius = 26;
inline constexpr int kInnerCornerRadius = 25;

// Share (0..255) of the pixel inside the circle around (centre, centre), 4 x 4 samples.
uint8_t CornerCoverage(int x, int y, int centre, int radius);

// Centred on a screen of that size; never left of or above its edge.
POINT WindowPosition(int screenWidth, int screenHeight);

// Rows 0 to kTopBandBottom react to a press: close and minimise where their
// glyphs are (the close area reaches the right edge), a caption drag left of them.
inline constexpr int kTopBandBottom = 52;
enum class TopBandAction { None, Drag, Minimise, Close };
TopBandAction HitTestTopBand(int x, int y);

}  // namespace halvern::windows_updater
