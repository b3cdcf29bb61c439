#pragma once
// Owners of the window's GDI and GDI+ objects. Each object goes back through
// its NativeWindow entry, read when it goes, so a test that points an entry
// elsewhere sees the release too.

#include "HalvernBrowser.Windows.Updater/NativeWindow.h"
#include "Platform/Ownership.h"

namespace halvern::windows_updater {

// A GDI object that DeleteObject gives back: font, bitmap, brush or pen.
template <class Object>
struct GdiObjectTraits {
    using Type = Object;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type object) noexcept { NativeWindow::DeleteObject(object); }
};
template <class Object>
using GdiObject = platform::UniqueHandle<GdiObjectTraits<Object>>;

struct MemoryDcTraits {
    using Type = HDC;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type dc) noexcept { NativeWindow::DeleteDC(dc); }
};
using MemoryDc = platform::UniqueHandle<MemoryDcTraits>;

// A GDI+ object and the NativeWindow entry that deletes it.
template <class Object, auto* Delete>
struct GdiplusObjectTraits {
    using Type = Object*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type object) noexcept { (*Delete)(object); }
};
using GdiplusImage =
    platform::UniqueHandle<GdiplusObjectTraits<NativeWindow::GpImage, &NativeWindow::GdipDisposeImage>>;
using GdiplusGraphics =
    platform::UniqueHandle<GdiplusObjectTraits<NativeWindow::GpGraphics, &NativeWindow::GdipDeleteGraphics>>;
using GdiplusFont = platform::UniqueHandle<GdiplusObjectTraits<NativeWindow::GpFont, &NativeWindow::GdipDeleteFont>>;
using GdiplusStringFormat =
    platform::UniqueHandle<GdiplusObjectTraits<NativeWindow::GpStringFormat, &NativeWindow::GdipDeleteStringFormat>>;
using GdiplusSolidFill =
    platform::UniqueHandle<GdiplusObjectTraits<NativeWindow::GpSolidFill, &NativeWindow::GdipDeleteBrush>>;

// Selects the object into the device context; the object selected before
// comes back when the answer's scope ends.
inline auto SelectForScope(HDC dc, HGDIOBJ object) {
    const HGDIOBJ previous = NativeWindow::SelectObject(dc, object);
    return platform::ScopeExit([dc, previous]() noexcept { NativeWindow::SelectObject(dc, previous); });
}

}  // namespace halvern::windows_updater
