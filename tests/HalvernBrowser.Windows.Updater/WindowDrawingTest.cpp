// The progress window's frame: the rounded mask, the layout rules and the
// elements drawn into a DIB of the window's size, with GDI+ and with the GDI
// fallback.

#include <gtest/gtest.h>

#include <vector>

#include "HalvernBrowser.Windows.Updater/UpdateWindow.h"
#include "Platform/Files.h"
#include "Platform/System.h"
#include "WindowTestSupport.h"
#include "support/TestSupport.h"

namespace halvern::windows_updater {
namespace {

using test::Alpha;
using test::DibCanvas;
using test::IsWhiteRgb;
using test::NonWhiteBox;
using test::ScopedHook;

constexpr int W = kWindowWidth;
constexpr int H = kWindowHeight;

Gdiplus::Status WINAPI FailingStartup(ULONG_PTR*, const Gdiplus::GdiplusStartupInput*, Gdiplus::GdiplusStartupOutput*) {
    return Gdiplus::GdiplusNotInitialized;
}

TEST(WindowMaskTest, CornersBorderAndInteriorOfAWhiteFrame) {
    std::vector<uint32_t> pixels(kWindowPixelCount, 0xFFFFFFFFu);
    UpdateWindow::ApplyRoundedMask(pixels.data());
    auto at = [&](int x, int y) { return pixels[x + W * y]; };

    struct Case {
        int x, y;
        uint32_t expected;
    };
    for (const Case& c : {Case{0, 0, 0x00000000}, Case{7, 7, 0x604F5257}, Case{8, 8, 0xFFF6F8FA},
                          Case{20, 0, 0x705C5F65}, Case{25, 0, 0xFFD1D9E6}, Case{26, 0, 0xFFD1D9E6},
                          Case{328, 0, 0xFFD1D9E6}, Case{0, 26, 0xFFD1D9E6}, Case{354, 391, 0xFFD1D9E6},
                          Case{100, 417, 0xFFD1D9E6}, Case{1, 100, 0xFFFFFFFF}, Case{177, 209, 0xFFFFFFFF},
                          Case{25, 25, 0xFFFFFFFF}}) {
        EXPECT_EQ(at(c.x, c.y), c.expected) << c.x << "," << c.y;
    }
    // The four corners mirror each other.
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{7, 7}, {20, 0}, {8, 8}, {3, 12}}) {
        EXPECT_EQ(at(W - 1 - x, y), at(x, y));
        EXPECT_EQ(at(x, H - 1 - y), at(x, y));
        EXPECT_EQ(at(W - 1 - x, H - 1 - y), at(x, y));
    }
    for (int i = 0; i <= 18; ++i) {
        EXPECT_EQ(Alpha(at(i, 0)), 0) << i;
        EXPECT_EQ(Alpha(at(0, i)), 0) << i;
    }
}

TEST(WindowMaskTest, CornerCoverageSamplesSixteenPoints) {
    struct Case {
        int x, y, radius;
        int coverage;
    };
    for (const Case& c : {Case{7, 7, 26, 96}, Case{7, 7, 25, 0}, Case{8, 8, 26, 255}, Case{8, 8, 25, 207},
                          Case{0, 0, 26, 0}, Case{25, 25, 25, 255}, Case{20, 0, 26, 112}}) {
        EXPECT_EQ(CornerCoverage(c.x, c.y, 26, c.radius), c.coverage) << c.x << "," << c.y;
    }
}

TEST(WindowMaskTest, BlendKeepsInnerPixelsAndPremultipliesTheRing) {
    uint32_t pixels[2] = {0x12345678, 0x00102030};
    UpdateWindow::BlendCornerPixel(pixels, 0, 0, 255, 255);
    EXPECT_EQ(pixels[0], 0x12345678u);
    // Colour read without its alpha; content weighted by inner, border by outer - inner.
    UpdateWindow::BlendCornerPixel(pixels, 1, 0, 200, 100);
    const uint32_t r = (0x10 * 100 + 100 * 0xD1 + 127) / 255;
    const uint32_t g = (0x20 * 100 + 100 * 0xD9 + 127) / 255;
    const uint32_t b = (0x30 * 100 + 100 * 0xE6 + 127) / 255;
    EXPECT_EQ(pixels[1], 200u << 24 | r << 16 | g << 8 | b);
}

TEST(WindowLayoutTest, PositionChevronRowHitBandAndFade) {
    struct PositionCase {
        int screenWidth, screenHeight, x, y;
    };
    for (const PositionCase& c : {PositionCase{1280, 720, 462, 151}, PositionCase{1920, 1080, 782, 331},
                                  PositionCase{300, 400, 0, 0}, PositionCase{356, 418, 0, 0},
                                  PositionCase{357, 420, 1, 1}}) {
        const POINT p = WindowPosition(c.screenWidth, c.screenHeight);
        EXPECT_EQ(p.x, c.x) << c.screenWidth;
        EXPECT_EQ(p.y, c.y) << c.screenHeight;
    }

    EXPECT_EQ(ChevronRowStart(10), 132);
    EXPECT_EQ(ChevronRowStart(10) + 9 * 9, 213);
    EXPECT_EQ(ChevronRowStart(1), 173);

    using A = TopBandAction;
    struct HitCase {
        int x, y;
        A action;
    };
    for (const HitCase& c : {HitCase{302, 52, A::Minimise}, HitCase{303, 52, A::Close}, HitCase{258, 10, A::Drag},
                             HitCase{100, 53, A::None}, HitCase{259, 0, A::Minimise}, HitCase{354, 0, A::Close},
                             HitCase{-3, 5, A::Drag}, HitCase{320, 200, A::None}}) {
        EXPECT_EQ(HitTestTopBand(c.x, c.y), c.action) << c.x << "," << c.y;
    }

    struct FadeCase {
        double ms;
        int alpha;
    };
    // Frames read late (past 180 ms) stay transparent instead of flashing back.
    for (const FadeCase& c : {FadeCase{-5, 255}, FadeCase{0, 255}, FadeCase{3.9, 255}, FadeCase{90, 128},
                              FadeCase{179.99, 0}, FadeCase{180, 0}, FadeCase{200, 0}, FadeCase{270, 0},
                              FadeCase{1000, 0}}) {
        EXPECT_EQ(UpdateWindow::FadeAlpha(c.ms), c.alpha) << c.ms;
    }
    for (double ms = 1; ms <= 400; ms += 1) EXPECT_LE(UpdateWindow::FadeAlpha(ms), UpdateWindow::FadeAlpha(ms - 1));
}

class WindowFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        NativeWindow::ShutdownGdiplus();
        session_ = std::make_shared<UpdateSession>(dir_ / "status.json", dir_ / "job.json", dir_ / "cancel.flag",
                                                   false);
        // 30 percent: three of ten chevrons filled.
        test::ShowDownloading(*session_, 30);
    }
    void TearDown() override { NativeWindow::ShutdownGdiplus(); }

    // The bounding box of the non-white pixels of one drawn element.
    static std::optional<test::Box> Element(DibCanvas& canvas, int x, int y, int w, int h) {
        return NonWhiteBox(canvas.Pixels(), W, x, y, x + w, y + h);
    }
    // True when every pixel of the rectangle is opaque.
    static bool AllOpaque(DibCanvas& canvas, int x, int y, int w, int h) {
        for (int j = y; j < y + h; ++j)
            for (int i = x; i < x + w; ++i)
                if (Alpha(canvas.At(i, j)) != 0xFF) return false;
        return true;
    }
    // Darkest red, green or blue value inside one chevron's box.
    static int DarkestInChevron(DibCanvas& canvas, int x, int y) {
        int darkest = 255;
        for (int j = y; j <= y + 14; ++j)
            for (int i = x; i <= x + 8; ++i) {
                const uint32_t p = canvas.At(i, j);
                darkest = std::min({darkest, test::Red(p), test::Green(p), test::Blue(p)});
            }
        return darkest;
    }
    void ExpectChevronRow(DibCanvas& canvas) {
        const int start = ChevronRowStart(10);
        for (int i = 0; i < 10; ++i) {
            const int darkest = DarkestInChevron(canvas, start + 9 * i, 326);
            if (i < 3) {
                EXPECT_LT(darkest, 0x40) << "filled chevron " << i;
            } else {
                EXPECT_GT(darkest, 0x90) << "empty chevron " << i;
                EXPECT_LT(darkest, 0xE0) << "empty chevron " << i;
            }
        }
        // Nothing left or right of the row.
        EXPECT_FALSE(Element(canvas, 0, 326, start, 15).has_value());
        EXPECT_FALSE(Element(canvas, start + 90, 326, W - start - 90, 15).has_value());
    }

    test::TempDirectory dir_;
    std::shared_ptr<UpdateSession> session_;
};

TEST_F(WindowFrameTest, GdiplusDrawsTextsPicturesAndChevrons) {
    const HMODULE module = GetModuleHandleW(nullptr);
    UpdateWindow::Asset logo = UpdateWindow::ExtractAsset(module, UpdateWindow::kLogoResource, "halvern-test-logo.png");
    UpdateWindow::Asset box = UpdateWindow::ExtractAsset(module, UpdateWindow::kBoxResource, "halvern-test-box.png");
    ASSERT_TRUE(logo.image);
    ASSERT_TRUE(box.image);

    DibCanvas canvas(W, H);
    UpdateWindow::Draw(canvas.Dc(), canvas.Pixels(), *session_->View(), logo.image.Get(), box.image.Get());

    const auto title = Element(canvas, 20, 13, 140, 28);
    ASSERT_TRUE(title.has_value());
    EXPECT_LE(title->left, 26);  // left-aligned
    const auto close = Element(canvas, 303, 5, 44, 42);
    ASSERT_TRUE(close.has_value());
    EXPECT_NEAR(close->CentreX(), 325, 4);
    ASSERT_TRUE(Element(canvas, 259, 5, 44, 42).has_value());
    const auto percent = Element(canvas, 0, 290, W, 27);  // below the box picture
    ASSERT_TRUE(percent.has_value());
    EXPECT_NEAR(percent->CentreX(), 177, 6);
    ASSERT_TRUE(Element(canvas, 16, 382, 323, 22).has_value());
    // The logo's outer ring (dark blue) at its top, over the box; the box's light blue below it.
    const uint32_t ring = canvas.At(177, 52);
    EXPECT_GT(test::Blue(ring), test::Red(ring) + 80) << std::hex << ring;
    const uint32_t carton = canvas.At(140, 250);
    EXPECT_GT(test::Blue(carton), test::Red(carton) + 30) << std::hex << carton;
    ExpectChevronRow(canvas);
    EXPECT_TRUE(AllOpaque(canvas, 0, 0, W, H));

    logo.image.Reset();
    box.image.Reset();
    UpdateWindow::TryDeleteFile(logo.path);
    UpdateWindow::TryDeleteFile(box.path);
}

// GDI writes alpha 0 wherever it draws on a 32-bit DIB; the fallback makes
// those pixels opaque again, or the layered window would not show them.
TEST_F(WindowFrameTest, GdiFallbackDrawsOpaqueTextsAndOutlinedChevrons) {
    ScopedHook startup(NativeWindow::GdiplusStartup, &FailingStartup);
    DibCanvas canvas(W, H);
    UpdateWindow::Draw(canvas.Dc(), canvas.Pixels(), *session_->View(), nullptr, nullptr);

    EXPECT_TRUE(Element(canvas, 20, 13, 140, 28).has_value());
    EXPECT_TRUE(Element(canvas, 303, 5, 44, 42).has_value());
    EXPECT_TRUE(Element(canvas, 0, 269, W, 48).has_value());
    EXPECT_TRUE(Element(canvas, 16, 382, 323, 22).has_value());
    ExpectChevronRow(canvas);
    EXPECT_TRUE(AllOpaque(canvas, 0, 0, W, H));
    // No pictures: the box area between the texts stays white.
    EXPECT_FALSE(Element(canvas, 45, 152, 248, 110).has_value());
}

}  // namespace
}  // namespace halvern::windows_updater
