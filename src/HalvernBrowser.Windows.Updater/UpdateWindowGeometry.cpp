#include "HalvernBrowser.Windows.Updater/UpdateWindowGeometry.h"

namespace halvern::windows_updater {

int ChevronRowStart(int count) { return (kWindowWidth - kChevronPitch * count) / 2; }

std::array<POINT, 6> ChevronOutline(int x, int y) {
    return {{
        {x, y},
        {x + 2, y},
        {x + kChevronWidth, y + kChevronHeight / 2},
        {x + 2, y + kChevronHeight},
        {x, y + kChevronHeight},
        {x + 6, y + kChevronHeight / 2},
    }};
}

uint8_t CornerCoverage(int x, int y, int centre, int radius) {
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

POINT WindowPosition(int screenWidth, int screenHeight) {
    int x = (screenWidth - kWindowWidth) / 2;
    int y = (screenHeight - kWindowHeight) / 2;
    if (x < 1) x = 0;
    if (y < 1) y = 0;
    return POINT{x, y};
}

TopBandAction HitTestTopBand(int x, int y) {
    if (y > kTopBandBottom) return TopBandAction::None;
    if (x >= kCloseGlyphBox.x) return TopBandAction::Close;
    if (x >= kMinimiseGlyphBox.x) return TopBandAction::Minimise;
    return TopBandAction::Drag;
}

}  // namespace halvern::windows_updater
