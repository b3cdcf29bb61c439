// The GDI+ operations of the window's platform gateway, on real GDI+ and with
// GDI+ made to fail.

#include <gtest/gtest.h>

#include "HalvernBrowser.Windows.Updater/NativeWindow.h"
#include "WindowTestSupport.h"

namespace halvern::windows_updater {
namespace {

using test::DibCanvas;
using test::NonWhiteBox;
using test::ScopedHook;

// Tallies shared by the hook functions below. They are global because a hook must be a plain
// function with GDI+'s own signature and so has no object to count in. SetUp zeroes them, so each
// test counts from its own start.
int startupCalls = 0;
int shutdownCalls = 0;
int createGraphicsCalls = 0;
int deleteGraphicsCalls = 0;
int deleteFontCalls = 0;
int deleteFormatCalls = 0;
int deleteBrushCalls = 0;

// Counts the attempt and leaves the token unwritten, so a token that is still 0 afterwards shows
// that no value was kept from a failed start.
Gdiplus::Status WINAPI FailingStartup(ULONG_PTR*, const Gdiplus::GdiplusStartupInput*, Gdiplus::GdiplusStartupOutput*) {
    ++startupCalls;
    return Gdiplus::GdiplusNotInitialized;
}
// The counting hooks pass the call on to real GDI+ and return its result, so drawing and cleanup
// still work while they are being counted.
Gdiplus::Status WINAPI CountingStartup(ULONG_PTR* token, const Gdiplus::GdiplusStartupInput* input,
                                       Gdiplus::GdiplusStartupOutput* output) {
    ++startupCalls;
    return Gdiplus::GdiplusStartup(token, input, output);
}
VOID WINAPI CountingShutdown(ULONG_PTR token) {
    ++shutdownCalls;
    Gdiplus::GdiplusShutdown(token);
}
Gdiplus::GpStatus WINGDIPAPI CountingCreateFromHDC(HDC dc, Gdiplus::GpGraphics** graphics) {
    ++createGraphicsCalls;
    return Gdiplus::DllExports::GdipCreateFromHDC(dc, graphics);
}
Gdiplus::GpStatus WINGDIPAPI CountingDeleteGraphics(Gdiplus::GpGraphics* graphics) {
    ++deleteGraphicsCalls;
    return Gdiplus::DllExports::GdipDeleteGraphics(graphics);
}
Gdiplus::GpStatus WINGDIPAPI CountingDeleteFont(Gdiplus::GpFont* font) {
    ++deleteFontCalls;
    return Gdiplus::DllExports::GdipDeleteFont(font);
}
Gdiplus::GpStatus WINGDIPAPI CountingDeleteFormat(Gdiplus::GpStringFormat* format) {
    ++deleteFormatCalls;
    return Gdiplus::DllExports::GdipDeleteStringFormat(format);
}
Gdiplus::GpStatus WINGDIPAPI CountingDeleteBrush(Gdiplus::GpBrush* brush) {
    ++deleteBrushCalls;
    return Gdiplus::DllExports::GdipDeleteBrush(brush);
}
// Fails without writing the output pointer. Only this step breaks, so whatever was created before
// it has to be cleaned up by the drawing code.
Gdiplus::GpStatus WINGDIPAPI FailingCreateStringFormat(INT, LANGID, Gdiplus::GpStringFormat**) {
    return Gdiplus::OutOfMemory;
}

class NativeWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The started state belongs to NativeWindow itself, not to a test object, so it outlives a
        // test. Stopping it here makes each test begin with GDI+ not started, whatever ran before.
        NativeWindow::ShutdownGdiplus();
        startupCalls = shutdownCalls = createGraphicsCalls = 0;
        deleteGraphicsCalls = deleteFontCalls = deleteFormatCalls = deleteBrushCalls = 0;
    }
    // The locals of the test body, hooks included, are destroyed before this runs, so this
    // shutdown does not depend on them.
    void TearDown() override { NativeWindow::ShutdownGdiplus(); }
};

TEST_F(NativeWindowTest, ToArgbSwapsRedAndBlueAndMakesItOpaque) {
    struct Case {
        COLORREF colour;
        uint32_t argb;
    };
    // A COLORREF holds blue, green, red from high to low byte: 0x403732 is blue 40, green 37, red
    // 32 and becomes 0xFF323740. The 0xAB case has a used top byte, which must be replaced by FF
    // rather than carried over.
    for (const Case& c : {Case{0x403732, 0xFF323740}, Case{0xFFFFFF, 0xFFFFFFFF}, Case{0x000000, 0xFF000000},
                          Case{0xAB403732, 0xFF323740}, Case{0x0000FF, 0xFFFF0000}}) {
        EXPECT_EQ(NativeWindow::ToArgb(c.colour), c.argb) << std::hex << c.colour;
    }
}

TEST_F(NativeWindowTest, WithoutGdiplusEveryOperationFailsAndTriesTheStartAgain) {
    ScopedHook startup(NativeWindow::GdiplusStartup, &FailingStartup);
    DibCanvas canvas(64, 32);
    const NativeWindow::Point triangle[] = {{2, 2}, {20, 2}, {10, 20}};

    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(NativeWindow::EnsureGdiplus());
        EXPECT_FALSE(NativeWindow::DrawTextGdiplus(canvas.Dc(), "Hi", 0, 0, 64, 32, 0, 16, 400, DT_SINGLELINE));
        EXPECT_FALSE(NativeWindow::FillPolygonGdiplus(canvas.Dc(), triangle, 0));
        // A non-null start value, so the null check below proves that the function clears the
        // output itself when it fails.
        NativeWindow::GpImage* image = reinterpret_cast<NativeWindow::GpImage*>(1);
        NativeWindow::LoadImageFile("C:\\does-not-matter.png", image);
        EXPECT_EQ(image, nullptr);
    }
    // Four operations in two rounds make eight attempts. A remembered failure would give fewer,
    // and GDI+ could then not recover later in the same process.
    EXPECT_EQ(startupCalls, 8);
    EXPECT_EQ(NativeWindow::GdiplusToken(), 0u);
    // The canvas is still white: a failed call reports false and leaves no partial drawing behind.
    EXPECT_FALSE(NonWhiteBox(canvas.Pixels(), 64, 0, 0, 64, 32).has_value());
}

TEST_F(NativeWindowTest, DrawImageWithoutPictureStartsNothing) {
    ScopedHook startup(NativeWindow::GdiplusStartup, &CountingStartup);
    ScopedHook graphics(NativeWindow::GdipCreateFromHDC, &CountingCreateFromHDC);
    DibCanvas canvas(16, 16);
    // The null picture has to be turned away before GDI+ is touched. Both hooks would let a start
    // succeed, so one would show up in the counts and in the token.
    NativeWindow::DrawImage(nullptr, canvas.Dc(), 0, 0, 16, 16);
    EXPECT_EQ(startupCalls, 0);
    EXPECT_EQ(createGraphicsCalls, 0);
    EXPECT_EQ(NativeWindow::GdiplusToken(), 0u);
}

TEST_F(NativeWindowTest, ShutdownStopsAStartedGdiplusOnce) {
    ScopedHook shutdown(NativeWindow::GdiplusShutdown, &CountingShutdown);
    // Nothing has been started yet, so this call must not reach GdiplusShutdown.
    NativeWindow::ShutdownGdiplus();
    EXPECT_EQ(shutdownCalls, 0);
    ASSERT_TRUE(NativeWindow::EnsureGdiplus());
    EXPECT_NE(NativeWindow::GdiplusToken(), 0u);
    // A second request while GDI+ runs succeeds too; the single shutdown counted below still
    // balances both.
    EXPECT_TRUE(NativeWindow::EnsureGdiplus());
    NativeWindow::ShutdownGdiplus();
    NativeWindow::ShutdownGdiplus();
    EXPECT_EQ(shutdownCalls, 1);
    EXPECT_EQ(NativeWindow::GdiplusToken(), 0u);
}

// Where the text lands in a 200 x 60 box at (10, 10) for each honoured flag.
TEST_F(NativeWindowTest, TextFlagsPlaceTheRunInItsBox) {
    struct Case {
        UINT flags;
        bool centredX;
        bool centredY;
    };
    for (const Case& c : {Case{DT_SINGLELINE, false, false}, Case{DT_SINGLELINE | DT_CENTER | DT_VCENTER, true, true},
                          Case{DT_SINGLELINE | DT_CENTER, true, false}}) {
        SCOPED_TRACE(c.flags);
        // The canvas leaves a 10 pixel margin around the text box, so text that strays outside the
        // box still lands where it is measured.
        DibCanvas canvas(220, 80);
        ASSERT_TRUE(NativeWindow::DrawTextGdiplus(canvas.Dc(), "HHHH", 10, 10, 200, 60, 0x000000, 16, 400, c.flags));
        const auto box = NonWhiteBox(canvas.Pixels(), 220, 0, 0, 220, 80);
        ASSERT_TRUE(box.has_value());
        if (c.centredX) {
            // The middle of the box is 10 + 200 / 2 = 110 across and 10 + 60 / 2 = 40 down. The
            // tolerance allows for glyph bearings and smoothing.
            EXPECT_NEAR(box->CentreX(), 110, 3);
        } else {
            // Left-aligned text starts within 4 pixels of the box edge at 10 and ends before 80,
            // whereas a centred run would lie around 110.
            EXPECT_LE(box->left, 14);
            EXPECT_LT(box->right, 80);
        }
        if (c.centredY) {
            EXPECT_NEAR(box->CentreY(), 40, 4);
        } else {
            EXPECT_LE(box->top, 16);
        }
    }
}

TEST_F(NativeWindowTest, LongTextStaysOnOneLine) {
    DibCanvas canvas(120, 120);
    ASSERT_TRUE(NativeWindow::DrawTextGdiplus(canvas.Dc(), "HHHH HHHH HHHH HHHH HHHH", 0, 0, 120, 120, 0x000000, 16,
                                              400, DT_SINGLELINE));
    const auto box = NonWhiteBox(canvas.Pixels(), 120, 0, 0, 120, 120);
    ASSERT_TRUE(box.has_value());
    // The string is wider than 120 pixels at this size, and the canvas has room below for more
    // lines. Wrapping would make the inked area taller than 20 pixels.
    EXPECT_LT(box->bottom - box->top, 20);
}

TEST_F(NativeWindowTest, TextSelectsThePreviousFontBackAndDeletesWhatItMade) {
    DibCanvas canvas(100, 40);
    const HFONT own = NativeWindow::CreateLabelFont(12, 700);
    // The font that was selected first is kept, because own may be deleted only once it is no
    // longer selected into the DC.
    const HGDIOBJ original = SelectObject(canvas.Dc(), own);
    ScopedHook deleteGraphics(NativeWindow::GdipDeleteGraphics, &CountingDeleteGraphics);
    ScopedHook deleteFont(NativeWindow::GdipDeleteFont, &CountingDeleteFont);
    ScopedHook deleteFormat(NativeWindow::GdipDeleteStringFormat, &CountingDeleteFormat);
    ScopedHook deleteBrush(NativeWindow::GdipDeleteBrush, &CountingDeleteBrush);

    EXPECT_TRUE(NativeWindow::DrawTextGdiplus(canvas.Dc(), "Ab", 0, 0, 100, 40, 0, 16, 400,
                                              DT_SINGLELINE | DT_CENTER | DT_VCENTER));
    EXPECT_EQ(GetCurrentObject(canvas.Dc(), OBJ_FONT), own);
    // One graphics, one font, one format and one brush add up to 4.
    EXPECT_EQ(deleteGraphicsCalls + deleteFontCalls + deleteFormatCalls + deleteBrushCalls, 4);

    // The string format fails: false, the graphics and the GDI+ font made so far are deleted.
    deleteGraphicsCalls = deleteFontCalls = deleteFormatCalls = deleteBrushCalls = 0;
    {
        ScopedHook format(NativeWindow::GdipCreateStringFormat, &FailingCreateStringFormat);
        EXPECT_FALSE(NativeWindow::DrawTextGdiplus(canvas.Dc(), "Ab", 0, 0, 100, 40, 0, 16, 400,
                                                   DT_SINGLELINE | DT_CENTER | DT_VCENTER));
    }
    EXPECT_EQ(GetCurrentObject(canvas.Dc(), OBJ_FONT), own);
    // The counts show the order of creation: graphics and font exist when the format fails, the
    // brush does not yet. A format that was never made must not be deleted either.
    EXPECT_EQ(deleteGraphicsCalls, 1);
    EXPECT_EQ(deleteFontCalls, 1);
    EXPECT_EQ(deleteFormatCalls, 0);
    EXPECT_EQ(deleteBrushCalls, 0);

    SelectObject(canvas.Dc(), original);
    DeleteObject(own);
}

TEST_F(NativeWindowTest, PolygonIsFilledInItsColour) {
    DibCanvas canvas(40, 40);
    const NativeWindow::Point square[] = {{5, 5}, {35, 5}, {35, 35}, {5, 35}};
    // 0x271811 is blue 27, green 18, red 11, which reads as 0x111827 in the bitmap's RGB order.
    ASSERT_TRUE(NativeWindow::FillPolygonGdiplus(canvas.Dc(), square, 0x271811));
    const uint32_t inside = canvas.At(20, 20);
    EXPECT_EQ(inside & 0xFFFFFF, 0x111827u) << std::hex << inside;
    EXPECT_EQ(test::Alpha(inside), 0xFF);
    // The square begins at 5, so this pixel lies outside it and shows that the fill stays within
    // the outline.
    EXPECT_TRUE(test::IsWhiteRgb(canvas.At(2, 2)));
}

}  // namespace
}  // namespace halvern::windows_updater
