#include "HalvernBrowser.Windows.Updater/UpdateWindow.h"

#include <windowsx.h>

#include <algorithm>
#include <chrono>

#include "HalvernBrowser.Windows.Updater/WindowTexts.h"
#include "Platform/Errors.h"
#include "Platform/System.h"
#include "Platform/Text.h"

namespace halvern::windows_updater {

namespace {

constexpr DWORD kExStyle = WS_EX_LAYERED | WS_EX_APPWINDOW;
constexpr DWORD kStyle = WS_POPUP | WS_MINIMIZEBOX;

// The window being built on this thread: messages sent while CreateWindowExW
// runs reach it before its handle is known.
thread_local UpdateWindow* creatingWindow = nullptr;

}  // namespace

UpdateWindow::UpdateWindow(std::shared_ptr<UpdateSession> session)
    : session_(std::move(session)), shared_(std::make_shared<Shared>()) {
    module_ = NativeWindow::GetModuleHandleW(nullptr);
    try {
        LoadAssets();
        RegisterWindowClass();

        const POINT position = WindowPosition(NativeWindow::GetSystemMetrics(SM_CXSCREEN),
                                              NativeWindow::GetSystemMetrics(SM_CYSCREEN));
        const std::wstring title = platform::ToWide(WindowTexts::kTitle);
        creatingWindow = this;
        const HWND window = NativeWindow::CreateWindowExW(kExStyle, kClassName, title.c_str(), kStyle, position.x,
                                                          position.y, kWindowWidth, kWindowHeight, nullptr, nullptr,
                                                          module_, nullptr);
        creatingWindow = nullptr;
        if (!window) Raise(WindowTexts::kCannotCreateWindow);
        shared_->window.store(window);
        NativeWindow::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

        CreateSurface();
    } catch (...) {
        creatingWindow = nullptr;
        // Nothing may reach this object once the constructor has failed.
        if (const HWND window = shared_->window.exchange(nullptr)) {
            NativeWindow::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            NativeWindow::DestroyWindow(window);
        }
        ReleaseResources();
        throw;
    }

    // Callbacks first, then the flag: a close request made meanwhile is not lost.
    session_->CloseRequestedHandler = [shared = shared_] { RequestClose(*shared); };
    session_->Changed = [shared = shared_] { RequestRefresh(*shared); };
    if (session_->CloseRequested()) OnCloseRequested();
}

UpdateWindow::~UpdateWindow() { Dispose(); }

void UpdateWindow::RegisterWindowClass() {
    NativeWindow::WndClassEx windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_DBLCLKS;
    windowClass.lpfnWndProc = &UpdateWindow::StaticWindowProc;
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = 0;
    windowClass.hInstance = module_;
    windowClass.hIcon = nullptr;
    windowClass.hCursor = NativeWindow::LoadCursorW(nullptr, IDC_ARROW);
    GdiObject<HBRUSH> background(NativeWindow::CreateSolidBrush(0xFFFFFF));
    windowClass.hbrBackground = background.Get();
    windowClass.lpszMenuName = nullptr;
    windowClass.lpszClassName = kClassName;
    windowClass.hIconSm = nullptr;
    // A registered class owns its brush; a second window of the process finds
    // the class registered already, and the brush goes.
    if (NativeWindow::RegisterClassExW(&windowClass)) (void)background.Release();
}

void UpdateWindow::CreateSurface() {
    memoryDc_.Reset(NativeWindow::CreateCompatibleDC(nullptr));
    if (!memoryDc_) Raise(WindowTexts::kCannotCreateSurface);
    NativeWindow::BitmapInfoHeader header{};
    header.biSize = sizeof header;
    header.biWidth = kWindowWidth;
    header.biHeight = -kWindowHeight;  // top-down rows
    header.biPlanes = 1;
    header.biBitCount = 32;
    header.biCompression = BI_RGB;
    void* bits = nullptr;
    dib_.Reset(NativeWindow::CreateDIBSection(memoryDc_.Get(), reinterpret_cast<const BITMAPINFO*>(&header),
                                              DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!dib_ || !bits) Raise(WindowTexts::kCannotCreateBitmap);
    pixels_ = static_cast<uint32_t*>(bits);
    previousBitmap_ = NativeWindow::SelectObject(memoryDc_.Get(), dib_.Get());
}

void UpdateWindow::Run() {
    Render();
    const HWND window = shared_->window.load();
    NativeWindow::ShowWindow(window, SW_SHOW);
    NativeWindow::UpdateWindow(window);
    MSG message{};
    while (NativeWindow::GetMessageW(&message, nullptr, 0, 0) != 0) {
        NativeWindow::TranslateMessage(&message);
        NativeWindow::DispatchMessageW(&message);
    }
}

LRESULT CALLBACK UpdateWindow::StaticWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<UpdateWindow*>(NativeWindow::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self && creatingWindow) {
        self = creatingWindow;
        NativeWindow::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    if (!self) return NativeWindow::DefWindowProcW(window, message, wParam, lParam);
    return self->WindowProc(window, message, wParam, lParam);
}

LRESULT UpdateWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DESTROY:
        shared_->window.store(nullptr);
        NativeWindow::PostQuitMessage(0);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint{};
        NativeWindow::BeginPaint(window, &paint);
        NativeWindow::EndPaint(window, &paint);
        Render();
        return 0;
    }
    case RefreshMessage:
        Render();
        return 0;
    case WM_CLOSE:
        if (closing_) return 0;
        closing_ = true;
        FadeOut();
        NativeWindow::DestroyWindow(window);
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_LBUTTONDOWN:
        OnMouseDown(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
        return 0;
    default:
        return NativeWindow::DefWindowProcW(window, message, wParam, lParam);
    }
}

void UpdateWindow::OnMouseDown(int x, int y) {
    const HWND window = shared_->window.load();
    switch (HitTestTopBand(x, y)) {
    case TopBandAction::None:
        break;
    case TopBandAction::Close:
        NativeWindow::PostMessageW(window, WM_CLOSE, 0, 0);
        break;
    case TopBandAction::Minimise:
        NativeWindow::ShowWindow(window, SW_MINIMIZE);
        break;
    case TopBandAction::Drag:
        // The system moves the window as if its caption were dragged.
        NativeWindow::ReleaseCapture();
        NativeWindow::SendMessageW(window, WM_NCLBUTTONDOWN, HTCAPTION, 0);
        break;
    }
}

void UpdateWindow::RequestClose(Shared& shared) {
    shared.closedBySession.store(true);
    if (const HWND window = shared.window.load()) NativeWindow::PostMessageW(window, WM_CLOSE, 0, 0);
}

void UpdateWindow::RequestRefresh(Shared& shared) {
    if (const HWND window = shared.window.load()) NativeWindow::PostMessageW(window, RefreshMessage, 0, 0);
}

void UpdateWindow::OnCloseRequested() { RequestClose(*shared_); }

void UpdateWindow::OnSessionChanged() { RequestRefresh(*shared_); }

void UpdateWindow::Render() {
    // Once the fade has begun the buffer keeps the last frame.
    if (!shared_->window.load() || !pixels_ || closing_) return;
    std::fill_n(pixels_, kWindowPixelCount, 0xFFFFFFFFu);
    // One snapshot per frame: a poll may publish the next one meanwhile.
    const std::shared_ptr<const SessionView> view = session_->View();
    Draw(memoryDc_.Get(), pixels_, *view, logoImage_.Get(), boxImage_.Get());
    // GDI may still hold batched drawing for the bitmap.
    NativeWindow::GdiFlush();
    ApplyRoundedMask(pixels_);
    Present(255);
}

bool UpdateWindow::Present(uint8_t alpha) {
    SIZE size{kWindowWidth, kWindowHeight};
    POINT source{0, 0};
    BLENDFUNCTION blend{AC_SRC_OVER, 0, alpha, AC_SRC_ALPHA};
    return NativeWindow::UpdateLayeredWindow(shared_->window.load(), nullptr, nullptr, &size, memoryDc_.Get(), &source,
                                             0, &blend, ULW_ALPHA) != FALSE;
}

void UpdateWindow::FadeOut() {
    if (!memoryDc_) return;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    for (;;) {
        if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() >= kFadeMs) break;
        const double elapsedMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!Present(FadeAlpha(elapsedMs))) break;
        platform::SleepMs(kFadeStepMs);
    }
    Present(0);
}

void UpdateWindow::Dispose() {
    if (disposed_) return;
    disposed_ = true;
    session_->StopPolling();
    if (!shared_->closedBySession.load()) session_->RequestCancel();
    ReleaseResources();
    // A window still alive no longer reaches this object.
    if (const HWND window = shared_->window.load()) NativeWindow::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
}

void UpdateWindow::ReleaseResources() {
    // The bitmap leaves the surface before either goes.
    if (memoryDc_ && previousBitmap_) NativeWindow::SelectObject(memoryDc_.Get(), previousBitmap_);
    dib_.Reset();
    memoryDc_.Reset();
    pixels_ = nullptr;
    previousBitmap_ = nullptr;
    // The pictures before GDI+ itself.
    logoImage_.Reset();
    boxImage_.Reset();
    NativeWindow::ShutdownGdiplus();
    TryDeleteFile(logoPath_);
    TryDeleteFile(boxPath_);
}

}  // namespace halvern::windows_updater
