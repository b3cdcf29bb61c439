#pragma once
// The window's gateway to Win32: the user32, gdi32, kernel32 and GDI+ flat
// functions it calls, each under its own name, and the few GDI+ operations
// around them. Every entry is bound to the linked import; a test may point one
// at a recording or failing function and must put the original back.
//
// Everything here runs on the window's thread, except PostMessageW, which the
// session's poll thread also calls, and the calls on another process's window,
// which a second stub makes before it has a window of its own.

#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>

#include <cstdint>
#include <span>
#include <string>

namespace halvern::windows_updater {

struct NativeWindow {
    using WndProc = LRESULT(CALLBACK*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    using WndClassEx = WNDCLASSEXW;
    using Point = POINT;
    using BitmapInfoHeader = BITMAPINFOHEADER;
    using GpImage = Gdiplus::GpImage;
    using GpGraphics = Gdiplus::GpGraphics;
    using GpFont = Gdiplus::GpFont;
    using GpStringFormat = Gdiplus::GpStringFormat;
    using GpBrush = Gdiplus::GpBrush;
    using GpSolidFill = Gdiplus::GpSolidFill;
    using GpStatus = Gdiplus::GpStatus;

    // --- GDI+ flat API (gdiplus.dll) ---------------------------------------------
    static inline decltype(&Gdiplus::GdiplusStartup) GdiplusStartup = &Gdiplus::GdiplusStartup;
    static inline decltype(&Gdiplus::GdiplusShutdown) GdiplusShutdown = &Gdiplus::GdiplusShutdown;
    static inline decltype(&Gdiplus::DllExports::GdipLoadImageFromFile) GdipLoadImageFromFile =
        &Gdiplus::DllExports::GdipLoadImageFromFile;
    static inline decltype(&Gdiplus::DllExports::GdipDisposeImage) GdipDisposeImage =
        &Gdiplus::DllExports::GdipDisposeImage;
    static inline decltype(&Gdiplus::DllExports::GdipCreateFromHDC) GdipCreateFromHDC =
        &Gdiplus::DllExports::GdipCreateFromHDC;
    static inline decltype(&Gdiplus::DllExports::GdipDeleteGraphics) GdipDeleteGraphics =
        &Gdiplus::DllExports::GdipDeleteGraphics;
    static inline decltype(&Gdiplus::DllExports::GdipSetInterpolationMode) GdipSetInterpolationMode =
        &Gdiplus::DllExports::GdipSetInterpolationMode;
    static inline decltype(&Gdiplus::DllExports::GdipDrawImageRectI) GdipDrawImageRectI =
        &Gdiplus::DllExports::GdipDrawImageRectI;
    static inline decltype(&Gdiplus::DllExports::GdipSetTextRenderingHint) GdipSetTextRenderingHint =
        &Gdiplus::DllExports::GdipSetTextRenderingHint;
    static inline decltype(&Gdiplus::DllExports::GdipSetSmoothingMode) GdipSetSmoothingMode =
        &Gdiplus::DllExports::GdipSetSmoothingMode;
    static inline decltype(&Gdiplus::DllExports::GdipCreateFontFromDC) GdipCreateFontFromDC =
        &Gdiplus::DllExports::GdipCreateFontFromDC;
    static inline decltype(&Gdiplus::DllExports::GdipDeleteFont) GdipDeleteFont = &Gdiplus::DllExports::GdipDeleteFont;
    static inline decltype(&Gdiplus::DllExports::GdipCreateStringFormat) GdipCreateStringFormat =
        &Gdiplus::DllExports::GdipCreateStringFormat;
    static inline decltype(&Gdiplus::DllExports::GdipSetStringFormatAlign) GdipSetStringFormatAlign =
        &Gdiplus::DllExports::GdipSetStringFormatAlign;
    static inline decltype(&Gdiplus::DllExports::GdipSetStringFormatLineAlign) GdipSetStringFormatLineAlign =
        &Gdiplus::DllExports::GdipSetStringFormatLineAlign;
    static inline decltype(&Gdiplus::DllExports::GdipDeleteStringFormat) GdipDeleteStringFormat =
        &Gdiplus::DllExports::GdipDeleteStringFormat;
    static inline decltype(&Gdiplus::DllExports::GdipCreateSolidFill) GdipCreateSolidFill =
        &Gdiplus::DllExports::GdipCreateSolidFill;
    static inline decltype(&Gdiplus::DllExports::GdipDeleteBrush) GdipDeleteBrush =
        &Gdiplus::DllExports::GdipDeleteBrush;
    static inline decltype(&Gdiplus::DllExports::GdipDrawString) GdipDrawString = &Gdiplus::DllExports::GdipDrawString;
    static inline decltype(&Gdiplus::DllExports::GdipFillPolygonI) GdipFillPolygonI =
        &Gdiplus::DllExports::GdipFillPolygonI;

    // --- user32.dll ------------------------------------------------------------------
    static inline decltype(&::RegisterClassExW) RegisterClassExW = &::RegisterClassExW;
    static inline decltype(&::CreateWindowExW) CreateWindowExW = &::CreateWindowExW;
    static inline decltype(&::ShowWindow) ShowWindow = &::ShowWindow;
    static inline decltype(&::UpdateWindow) UpdateWindow = &::UpdateWindow;
    static inline decltype(&::DestroyWindow) DestroyWindow = &::DestroyWindow;
    static inline decltype(&::UpdateLayeredWindow) UpdateLayeredWindow = &::UpdateLayeredWindow;
    static inline decltype(&::PostMessageW) PostMessageW = &::PostMessageW;
    static inline decltype(&::GetMessageW) GetMessageW = &::GetMessageW;
    static inline decltype(&::TranslateMessage) TranslateMessage = &::TranslateMessage;
    static inline decltype(&::DispatchMessageW) DispatchMessageW = &::DispatchMessageW;
    static inline decltype(&::PostQuitMessage) PostQuitMessage = &::PostQuitMessage;
    static inline decltype(&::DefWindowProcW) DefWindowProcW = &::DefWindowProcW;
    static inline decltype(&::BeginPaint) BeginPaint = &::BeginPaint;
    static inline decltype(&::EndPaint) EndPaint = &::EndPaint;
    static inline decltype(&::ReleaseCapture) ReleaseCapture = &::ReleaseCapture;
    static inline decltype(&::SendMessageW) SendMessageW = &::SendMessageW;
    static inline decltype(&::GetSystemMetrics) GetSystemMetrics = &::GetSystemMetrics;
    static inline decltype(&::SetWindowLongPtrW) SetWindowLongPtrW = &::SetWindowLongPtrW;
    static inline decltype(&::GetWindowLongPtrW) GetWindowLongPtrW = &::GetWindowLongPtrW;
    static inline decltype(&::SetProcessDpiAwarenessContext) SetProcessDpiAwarenessContext =
        &::SetProcessDpiAwarenessContext;
    static inline decltype(&::DrawTextW) DrawTextW = &::DrawTextW;
    static inline decltype(&::LoadCursorW) LoadCursorW = &::LoadCursorW;
    static inline decltype(&::IsWindow) IsWindow = &::IsWindow;
    static inline decltype(&::IsWindowVisible) IsWindowVisible = &::IsWindowVisible;
    static inline decltype(&::IsIconic) IsIconic = &::IsIconic;
    static inline decltype(&::SetForegroundWindow) SetForegroundWindow = &::SetForegroundWindow;

    // --- gdi32.dll and kernel32.dll ------------------------------------------------------
    static inline decltype(&::CreateSolidBrush) CreateSolidBrush = &::CreateSolidBrush;
    static inline decltype(&::CreatePen) CreatePen = &::CreatePen;
    static inline decltype(&::SelectObject) SelectObject = &::SelectObject;
    static inline decltype(&::DeleteObject) DeleteObject = &::DeleteObject;
    static inline decltype(&::Polygon) Polygon = &::Polygon;
    static inline decltype(&::CreateFontW) CreateFontW = &::CreateFontW;
    static inline decltype(&::SetBkMode) SetBkMode = &::SetBkMode;
    static inline decltype(&::SetTextColor) SetTextColor = &::SetTextColor;
    static inline decltype(&::CreateCompatibleDC) CreateCompatibleDC = &::CreateCompatibleDC;
    static inline decltype(&::CreateDIBSection) CreateDIBSection = &::CreateDIBSection;
    static inline decltype(&::DeleteDC) DeleteDC = &::DeleteDC;
    static inline decltype(&::GdiFlush) GdiFlush = &::GdiFlush;
    static inline decltype(&::GetModuleHandleW) GetModuleHandleW = &::GetModuleHandleW;
    static inline decltype(&::FindResourceW) FindResourceW = &::FindResourceW;
    static inline decltype(&::LoadResource) LoadResource = &::LoadResource;
    static inline decltype(&::LockResource) LockResource = &::LockResource;
    static inline decltype(&::SizeofResource) SizeofResource = &::SizeofResource;

    // --- GDI+ operations -------------------------------------------------------------
    // Starts GDI+ unless it runs; a failure is not remembered, the next call tries again.
    static bool EnsureGdiplus();
    // Shuts GDI+ down when it runs.
    static void ShutdownGdiplus();
    // The picture of a file, or none (GDI+ cannot start or read it). The image
    // keeps the file open for as long as it lives.
    static void LoadImageFile(const std::string& path, GpImage*& image);
    // One text run with GDI+; of the DT_ flags only DT_CENTER and DT_VCENTER
    // count. False when any GDI+ step failed; the previous font is selected
    // back in every case.
    static bool DrawTextGdiplus(HDC dc, const std::string& text, int x, int y, int width, int height,
                                COLORREF colour, int size, int weight, UINT flags);
    static bool FillPolygonGdiplus(HDC dc, std::span<const Point> points, COLORREF colour);
    // Scales the picture into the rectangle; nothing without a picture.
    static void DrawImage(GpImage* image, HDC dc, int x, int y, int width, int height);

    // COLORREF 0x00BBGGRR to opaque ARGB 0xFFRRGGBB; the high byte is dropped.
    static constexpr uint32_t ToArgb(COLORREF colour) {
        return 0xFF000000u | (colour & 0xFFu) << 16 | (colour & 0xFF00u) | ((colour >> 16) & 0xFFu);
    }

    // --- Another process's window ----------------------------------------------------
    // A window that exists and is shown (minimised counts as shown).
    static bool IsShownWindow(HWND window);
    // Restores the window when it is minimised and makes it the foreground
    // window; false when the system refused the foreground.
    static bool BringToFront(HWND window);

    // The GDI font of the window's texts: "Segoe UI", size pixels high.
    static HFONT CreateLabelFont(int size, int weight);

    // Zero while GDI+ is not started.
    static ULONG_PTR GdiplusToken() noexcept { return gdiplusToken_; }

private:
    static inline ULONG_PTR gdiplusToken_ = 0;
};

static_assert(sizeof(NativeWindow::WndClassEx) == 80);
static_assert(sizeof(NativeWindow::BitmapInfoHeader) == 40);
static_assert(sizeof(BLENDFUNCTION) == 4);

}  // namespace halvern::windows_updater
