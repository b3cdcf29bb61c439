#include "HalvernBrowser.Windows.Updater/NativeWindow.h"

#include "HalvernBrowser.Windows.Updater/NativeHandles.h"
#include "Platform/Text.h"

namespace halvern::windows_updater {

bool NativeWindow::EnsureGdiplus() {
    if (gdiplusToken_ != 0) return true;
    Gdiplus::GdiplusStartupInput input;
    input.GdiplusVersion = 1;
    input.DebugEventCallback = nullptr;
    input.SuppressBackgroundThread = FALSE;
    input.SuppressExternalCodecs = FALSE;
    ULONG_PTR token = 0;
    if (GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) return false;
    gdiplusToken_ = token;
    return true;
}

void NativeWindow::ShutdownGdiplus() {
    if (gdiplusToken_ == 0) return;
    GdiplusShutdown(gdiplusToken_);
    gdiplusToken_ = 0;
}

void NativeWindow::LoadImageFile(const std::string& path, GpImage*& image) {
    image = nullptr;
    if (!EnsureGdiplus()) return;
    const std::wstring widePath = platform::ToWide(path);
    if (GdipLoadImageFromFile(widePath.c_str(), &image) != Gdiplus::Ok) image = nullptr;
}

HFONT NativeWindow::CreateLabelFont(int size, int weight) {
    return CreateFontW(-size, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, VARIABLE_PITCH | FF_DONTCARE, L"Segoe UI");
}

bool NativeWindow::IsShownWindow(HWND window) { return IsWindow(window) && IsWindowVisible(window); }

bool NativeWindow::BringToFront(HWND window) {
    if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
    // A process the user has just started holds the foreground right and can
    // hand it over.
    return SetForegroundWindow(window) != FALSE;
}

bool NativeWindow::DrawTextGdiplus(HDC dc, const std::string& text, int x, int y, int width, int height,
                                   COLORREF colour, int size, int weight, UINT flags) {
    if (!EnsureGdiplus()) return false;
    // Declared in this order, everything goes before the GDI font is selected
    // back and deleted, also when a failure passes through.
    const GdiObject<HFONT> gdiFont(CreateLabelFont(size, weight));
    if (!gdiFont) return false;
    const std::wstring wide = platform::ToWide(text);

    const auto selected = SelectForScope(dc, gdiFont.Get());
    GdiplusGraphics graphics;
    GdiplusFont font;
    GdiplusStringFormat format;
    GdiplusSolidFill brush;
    if (GdipCreateFromHDC(dc, graphics.Put()) != Gdiplus::Ok) return false;
    if (GdipCreateFontFromDC(dc, font.Put()) != Gdiplus::Ok) return false;
    if (GdipCreateStringFormat(Gdiplus::StringFormatFlagsNoWrap, LANG_NEUTRAL, format.Put()) != Gdiplus::Ok) {
        return false;
    }
    if (GdipCreateSolidFill(ToArgb(colour), brush.Put()) != Gdiplus::Ok) return false;

    GdipSetTextRenderingHint(graphics.Get(), Gdiplus::TextRenderingHintAntiAliasGridFit);
    if (flags & DT_CENTER) GdipSetStringFormatAlign(format.Get(), Gdiplus::StringAlignmentCenter);
    if (flags & DT_VCENTER) GdipSetStringFormatLineAlign(format.Get(), Gdiplus::StringAlignmentCenter);

    const Gdiplus::RectF layout(static_cast<Gdiplus::REAL>(x), static_cast<Gdiplus::REAL>(y),
                                static_cast<Gdiplus::REAL>(width), static_cast<Gdiplus::REAL>(height));
    return GdipDrawString(graphics.Get(), wide.c_str(), static_cast<INT>(wide.size()), font.Get(), &layout,
                          format.Get(), brush.Get()) == Gdiplus::Ok;
}

bool NativeWindow::FillPolygonGdiplus(HDC dc, std::span<const Point> points, COLORREF colour) {
    if (!EnsureGdiplus()) return false;
    GdiplusGraphics graphics;
    GdiplusSolidFill brush;
    if (GdipCreateFromHDC(dc, graphics.Put()) != Gdiplus::Ok) return false;
    if (GdipCreateSolidFill(ToArgb(colour), brush.Put()) != Gdiplus::Ok) return false;
    GdipSetSmoothingMode(graphics.Get(), Gdiplus::SmoothingModeAntiAlias);
    // GpPoint has the layout of POINT (two 32-bit integers).
    static_assert(sizeof(Gdiplus::Point) == sizeof(Point));
    return GdipFillPolygonI(graphics.Get(), brush.Get(), reinterpret_cast<const Gdiplus::GpPoint*>(points.data()),
                            static_cast<INT>(points.size()), Gdiplus::FillModeAlternate) == Gdiplus::Ok;
}

void NativeWindow::DrawImage(GpImage* image, HDC dc, int x, int y, int width, int height) {
    if (!image) return;
    GdiplusGraphics graphics;
    if (GdipCreateFromHDC(dc, graphics.Put()) != Gdiplus::Ok) return;
    GdipSetInterpolationMode(graphics.Get(), Gdiplus::InterpolationModeHighQualityBicubic);
    GdipDrawImageRectI(graphics.Get(), image, x, y, width, height);
}

}  // namespace halvern::windows_updater
