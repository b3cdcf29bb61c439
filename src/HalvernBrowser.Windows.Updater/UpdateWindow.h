#pragma once
// The progress window: a borderless 355 x 418 layered popup, centred on the
// primary screen, that draws an UpdateSession into a 32-bit DIB (GDI+ first,
// plain GDI where GDI+ fails), shapes its rounded corners in the pixels and
// hands the buffer to UpdateLayeredWindow. It fades out when it closes.
//
// Threads: everything runs on the thread that built the window, except
// OnCloseRequested and OnSessionChanged, which the session's poll thread
// calls; they only post messages.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HalvernBrowser.Windows.Updater/NativeHandles.h"
#include "HalvernBrowser.Windows.Updater/NativeWindow.h"
#include "HalvernBrowser.Windows.Updater/UpdateSession.h"
#include "HalvernBrowser.Windows.Updater/UpdateWindowGeometry.h"

namespace halvern::windows_updater {

class UpdateWindow final {
public:
    // Private message: redraw from the session.
    static constexpr UINT RefreshMessage = WM_APP + 1;
    static constexpr const wchar_t* kClassName = L"HalvernStubWindow";
    static constexpr uint32_t kBorderPixel = 0xFFD1D9E6;
    static constexpr int kFadeMs = 180;
    static constexpr int kFadeStepMs = 15;

    static constexpr const char* kLogoResource = "HalvernBrowser.Windows.Updater.Assets.logo.png";
    static constexpr const char* kLogoBaseName = "halvern-stub-logo.png";
    static constexpr const char* kBoxResource = "HalvernBrowser.Windows.Updater.Assets.box.png";
    static constexpr const char* kBoxBaseName = "halvern-stub-box.png";

    // Builds the window hidden and attaches it to the session.
    // InvalidOperationException when the window or its surface cannot be made;
    // the error of a picture file that cannot be written passes on.
    explicit UpdateWindow(std::shared_ptr<UpdateSession> session);
    ~UpdateWindow();  // Dispose
    UpdateWindow(const UpdateWindow&) = delete;
    UpdateWindow& operator=(const UpdateWindow&) = delete;

    // Draws, shows the window and runs the message loop until WM_QUIT.
    void Run();
    // Stops polling, asks the session to cancel unless it closed the window
    // itself, releases everything. At most once.
    void Dispose();
    // Close without cancelling the update (the session's auto-close). Any thread.
    void OnCloseRequested();
    // Redraw. Any thread.
    void OnSessionChanged();

    // Zero before creation and after WM_DESTROY.
    HWND Handle() const noexcept { return shared_->window.load(); }
    const std::optional<std::string>& LogoPath() const noexcept { return logoPath_; }
    const std::optional<std::string>& BoxPath() const noexcept { return boxPath_; }
    bool HasLogoImage() const noexcept { return static_cast<bool>(logoImage_); }
    bool HasBoxImage() const noexcept { return static_cast<bool>(boxImage_); }

    // --- Pieces of the frame, usable on any 355 x 418 top-down 32-bit DIB ------
    // pixels is the buffer of the DIB selected into dc; the GDI fallbacks make
    // the pixels they drew opaque there (none: left as GDI wrote them).
    // The elements of one frame of the snapshot over what the buffer holds
    // (pictures may be none).
    static void Draw(HDC dc, uint32_t* pixels, const SessionView& view, NativeWindow::GpImage* logo,
                     NativeWindow::GpImage* box);
    // One text run: GDI+, else GDI with the same font, colour, box and flags.
    static void DrawLabel(HDC dc, uint32_t* pixels, const std::string& text, int x, int y, int width, int height,
                          COLORREF colour, int size, int weight, UINT flags);
    // A right-pointing chevron 8 wide and 14 high: GDI+, else a GDI polygon.
    static void DrawChevron(HDC dc, uint32_t* pixels, int x, int y, COLORREF colour);
    // The border and the anti-aliased corners, in premultiplied form.
    static void ApplyRoundedMask(uint32_t* pixels);
    static void BlendCornerPixel(uint32_t* pixels, int x, int y, uint8_t outer, uint8_t inner);
    // Constant alpha of the fade frame that elapsedMs after its start shows.
    static uint8_t FadeAlpha(double elapsedMs);

    struct Asset {
        GdiplusImage image;
        std::optional<std::string> path;
    };
    // Copies an embedded picture of the module to "<base>-<pid>.png" in the
    // temporary folder and loads it; nothing when the module lacks it.
    static Asset ExtractAsset(HMODULE module, const std::string& resourceName, const std::string& baseName);
    // Deletes the file; I/O and access-denied errors leave it in place.
    static void TryDeleteFile(const std::optional<std::string>& path);

private:
    // What the poll thread touches; the session's callbacks keep it alive.
    struct Shared {
        std::atomic<HWND> window{nullptr};
        std::atomic<bool> closedBySession{false};
    };
    static void RequestClose(Shared& shared);
    static void RequestRefresh(Shared& shared);

    static LRESULT CALLBACK StaticWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void RegisterWindowClass();
    void CreateSurface();
    void LoadAssets();
    void OnMouseDown(int x, int y);
    void Render();
    bool Present(uint8_t alpha);
    void FadeOut();
    // Frees the surface, the pictures, GDI+ and the picture files.
    void ReleaseResources();

    std::shared_ptr<UpdateSession> session_;
    std::shared_ptr<Shared> shared_;
    std::optional<std::string> logoPath_;
    std::optional<std::string> boxPath_;
    HMODULE module_ = nullptr;
    GdiplusImage logoImage_;
    GdiplusImage boxImage_;
    MemoryDc memoryDc_;
    GdiObject<HBITMAP> dib_;
    uint32_t* pixels_ = nullptr;
    HGDIOBJ previousBitmap_ = nullptr;
    bool closing_ = false;
    bool disposed_ = false;
};

}  // namespace halvern::windows_updater
