#include "HalvernBrowser.Windows.Updater/NativeWindow.h"

#include "Platform/Text.h"

namespace halvern::windows_updater {

namespace {

// Deletes the GDI+ objects of one drawing call, also when a failure passes through.
struct GdiplusObjects {
    NativeWindow::GpGraphics* graphics = nullptr;
    NativeWindow::GpFont* font = nullptr;
    NativeWindow::GpStringFormat* format = nullptr;
    NativeWindow::GpSolidFill* brush = nullptr;

    GdiplusObjects() = default;
    GdiplusObjects(const GdiplusObjects&) = delete;
    GdiplusObjects& operator=(const GdiplusObjects&) = delete;
    ~GdiplusObjects() {
        if (brush) NativeWindow::GdipDeleteBrush(brush);
        if (format) NativeWindow::GdipDeleteStringFormat(format);
        if (font) NativeWindow::GdipDeleteFont(font);
        if (graphics) NativeWindow::GdipDeleteGraphics(graphics);
    }
};

// Selects a GDI font into a device context until the end of the scope, then
// selects the previous one back and deletes the font.
struct SelectedFont {
    HDC dc;
    HFONT font;
    HGDIOBJ previous;

    SelectedFont(HDC dc, HFONT font) : dc(dc), font(font), previous(NativeWindow::SelectObject(dc, font)) {}
    SelectedFont(const SelectedFont&) = delete;
    SelectedFont& operator=(const SelectedFont&) = delete;
    ~SelectedFont() {
        NativeWindow::SelectObject(dc, previous);
        NativeWindow::DeleteObject(font);
    }
};

}  // namespace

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

bool NativeWindow::DrawTextGdiplus(HDC dc, const std::string& text, int x, int y, int width, int height,
                                   COLORREF colour, int size, int weight, UINT flags) {
    if (!EnsureGdiplus()) return false;
    const HFONT gdiFont = CreateLabelFont(size, weight);
    if (!gdiFont) return false;
    const std::wstring wide = platform::ToWide(text);

    SelectedFont selected(dc, gdiFont);
    GdiplusObjects objects;
    if (GdipCreateFromHDC(dc, &objects.graphics) != Gdiplus::Ok) return false;
    if (GdipCreateFontFromDC(dc, &objects.font) != Gdiplus::Ok) return false;
    if (GdipCreateStringFormat(Gdiplus::StringFormatFlagsNoWrap, LANG_NEUTRAL, &objects.format) != Gdiplus::Ok) {
        return false;
    }
    if (GdipCreateSolidFill(ToArgb(colour), &objects.brush) != Gdiplus::Ok) return false;

    GdipSetTextRenderingHint(objects.graphics, Gdiplus::TextRenderingHintAntiAliasGridFit);
    if (flags & DT_CENTER) GdipSetStringFormatAlign(objects.format, Gdiplus::StringAlignmentCenter);
    if (flags & DT_VCENTER) GdipSetStringFormatLineAlign(objects.format, Gdiplus::StringAlignmentCenter);

    const Gdiplus::RectF layout(static_cast<Gdiplus::REAL>(x), static_cast<Gdiplus::REAL>(y),
                                static_cast<Gdiplus::REAL>(width), static_cast<Gdiplus::REAL>(height));
    return GdipDrawString(objects.graphics, wide.c_str(), static_cast<INT>(wide.size()), objects.font, &layout,
                          objects.format, objects.brush) == Gdiplus::Ok;
}

bool NativeWindow::FillPolygonGdiplus(HDC dc, std::span<const Point> points, COLORREF colour) {
    if (!EnsureGdiplus()) return false;
    GdiplusObjects objects;
    if (GdipCreateFromHDC(dc, &objects.graphics) != Gdiplus::Ok) return false;
    if (GdipCreateSolidFill(ToArgb(colour), &objects.brush) != Gdiplus::Ok) return false;
    GdipSetSmoothingMode(objects.graphics, Gdiplus::SmoothingModeAntiAlias);
    // GpPoint has the layout of POINT (two 32-bit integers).
    static_assert(sizeof(Gdiplus::Point) == sizeof(Point));
    return GdipFillPolygonI(objects.graphics, objects.brush, reinterpret_cast<const Gdiplus::GpPoint*>(points.data()),
                            static_cast<INT>(points.size()), Gdiplus::FillModeAlternate) == Gdiplus::Ok;
}

void NativeWindow::DrawImage(GpImage* image, HDC dc, int x, int y, int width, int height) {
    if (!image) return;
    GdiplusObjects objects;
    if (GdipCreateFromHDC(dc, &objects.graphics) != Gdiplus::Ok) return;
    GdipSetInterpolationMode(objects.graphics, Gdiplus::InterpolationModeHighQualityBicubic);
    GdipDrawImageRectI(objects.graphics, image, x, y, width, height);
}

}  // namespace halvern::windows_updater
