// The progress window as a whole, on the test's own thread: building it, its
// message loop, the close roads and what disposal writes and deletes. Every
// frame handed to UpdateLayeredWindow is recorded, then presented for real.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "HalvernBrowser.Windows.Updater/UpdateWindow.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "Platform/System.h"
#include "WindowTestSupport.h"
#include "support/TestSupport.h"

namespace halvern::windows_updater {
namespace {

using test::Alpha;
using test::ScopedHook;

constexpr int W = kWindowWidth;

struct PresentLog {
    std::vector<int> alphas;
    std::vector<uint32_t> firstFrame;
    int failFromCall = -1;  // calls from this number on (0-based) answer FALSE
};
PresentLog presents;
std::atomic<int> presentCount{0};
std::atomic<int> lastFilled{-1};

// Filled chevrons of a frame of ten, read at one point inside each.
int FilledChevrons(const std::vector<uint32_t>& frame) {
    const int start = ChevronRowStart(10);
    int filled = 0;
    for (int i = 0; i < 10; ++i) filled += test::Red(frame[start + 3 + 9 * i + kWindowWidth * 329]) < 0x80;
    return filled;
}

BOOL WINAPI RecordingUpdateLayeredWindow(HWND window, HDC destination, POINT* destinationPoint, SIZE* size,
                                         HDC source, POINT* sourcePoint, COLORREF key, BLENDFUNCTION* blend,
                                         DWORD flags) {
    const int call = static_cast<int>(presents.alphas.size());
    presents.alphas.push_back(blend->SourceConstantAlpha);
    std::vector<uint32_t> frame = test::CopyDibOfDc(source);
    if (frame.size() == static_cast<size_t>(kWindowPixelCount)) lastFilled.store(FilledChevrons(frame));
    if (presents.firstFrame.empty()) presents.firstFrame = std::move(frame);
    presentCount.fetch_add(1);
    if (presents.failFromCall >= 0 && call >= presents.failFromCall) return FALSE;
    return ::UpdateLayeredWindow(window, destination, destinationPoint, size, source, sourcePoint, key, blend, flags);
}

std::vector<std::string> calls;
BOOL WINAPI RecordingShowWindow(HWND window, int command) {
    if (command == SW_MINIMIZE) {
        calls.push_back("minimise");
        return TRUE;
    }
    return ::ShowWindow(window, command);
}
BOOL WINAPI RecordingReleaseCapture() {
    calls.push_back("release-capture");
    return ::ReleaseCapture();
}
// The caption drag itself would start the system's move loop: recorded only.
LRESULT WINAPI RecordingSendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCLBUTTONDOWN) {
        calls.push_back("caption-drag " + std::to_string(wParam));
        return 0;
    }
    return ::SendMessageW(window, message, wParam, lParam);
}

Gdiplus::Status WINAPI FailingStartup(ULONG_PTR*, const Gdiplus::GdiplusStartupInput*, Gdiplus::GdiplusStartupOutput*) {
    return Gdiplus::GdiplusNotInitialized;
}
HWND WINAPI FailingCreateWindow(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID) {
    return nullptr;
}
HDC WINAPI FailingCreateCompatibleDC(HDC) { return nullptr; }
HBITMAP WINAPI FailingCreateDIBSection(HDC, const BITMAPINFO*, UINT, VOID** bits, HANDLE, DWORD) {
    *bits = nullptr;
    return nullptr;
}

LPARAM Press(int x, int y) {
    return static_cast<LPARAM>(static_cast<uint16_t>(static_cast<int16_t>(x))) |
           static_cast<LPARAM>(static_cast<uint16_t>(static_cast<int16_t>(y))) << 16;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        NativeWindow::ShutdownGdiplus();
        presents = PresentLog{};
        presentCount.store(0);
        lastFilled.store(-1);
        calls.clear();
        session_ = std::make_shared<UpdateSession>(dir_ / "status.json", dir_ / "job.json", CancelPath(), false);
        // No status file yet: "queued", and the work can be cancelled.
        session_->Refresh();
        ASSERT_TRUE(session_->CanCancel());
    }

    std::string CancelPath() const { return dir_ / "cancel.flag"; }
    bool CancelWritten() const { return platform::FileExists(CancelPath()); }

    // Runs the loop; answers how long it ran.
    static double RunMs(UpdateWindow& window) {
        const auto start = std::chrono::steady_clock::now();
        window.Run();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    static bool NoQuitPending() {
        MSG message;
        return !PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    }

    test::TempDirectory dir_;
    std::shared_ptr<UpdateSession> session_;
    ScopedHook<decltype(NativeWindow::UpdateLayeredWindow)> presentHook_{NativeWindow::UpdateLayeredWindow,
                                                                         &RecordingUpdateLayeredWindow};
};

TEST_F(WindowTest, SessionCloseFadesOutEndsTheLoopAndCancelsNothing) {
    UpdateWindow window(session_);
    ASSERT_NE(window.Handle(), nullptr);
    ASSERT_TRUE(window.LogoPath() && window.BoxPath());
    EXPECT_EQ(*window.LogoPath(),
              platform::GetTempFolder() + "halvern-stub-logo-" + std::to_string(platform::CurrentProcessId()) + ".png");
    EXPECT_TRUE(platform::FileExists(*window.LogoPath()));
    EXPECT_TRUE(platform::FileExists(*window.BoxPath()));
    EXPECT_TRUE(window.HasLogoImage() && window.HasBoxImage());
    EXPECT_TRUE(presents.alphas.empty());  // hidden and undrawn until Run

    // The poll thread asks for the close; the WM_CLOSE waits for the loop.
    std::thread([&] { session_->CloseRequestedHandler.Invoke(); }).join();
    const double ms = RunMs(window);

    EXPECT_GE(ms, UpdateWindow::kFadeMs);
    EXPECT_EQ(window.Handle(), nullptr);
    ASSERT_GE(presents.alphas.size(), 3u);
    EXPECT_EQ(presents.alphas.front(), 255);
    EXPECT_EQ(presents.alphas.back(), 0);
    for (size_t i = 1; i < presents.alphas.size(); ++i) EXPECT_LE(presents.alphas[i], presents.alphas[i - 1]);
    // One frame per 15 ms over 180 ms, give or take the timer's grain.
    EXPECT_GE(presents.alphas.size(), 5u);
    EXPECT_LE(presents.alphas.size(), 15u);

    // The frame that was shown: white, masked corners, the title drawn.
    ASSERT_EQ(presents.firstFrame.size(), static_cast<size_t>(kWindowPixelCount));
    EXPECT_EQ(presents.firstFrame[0], 0u);
    EXPECT_EQ(presents.firstFrame[25], UpdateWindow::kBorderPixel);
    EXPECT_EQ(presents.firstFrame[5 + W * 240], 0xFFFFFFFFu);
    EXPECT_TRUE(test::NonWhiteBox(presents.firstFrame.data(), W, 20, 13, 160, 41).has_value());

    const std::string logo = *window.LogoPath();
    const std::string box = *window.BoxPath();
    window.Dispose();
    EXPECT_FALSE(CancelWritten());
    EXPECT_FALSE(platform::FileExists(logo));
    EXPECT_FALSE(platform::FileExists(box));
    EXPECT_EQ(NativeWindow::GdiplusToken(), 0u);
}

// A press on the close glyph is a close by the user: disposal asks the session
// to cancel, which writes the flag only while the work can be cancelled.
TEST_F(WindowTest, CloseGlyphRequestsCancelAtDisposal) {
    for (const bool cancellable : {true, false}) {
        SCOPED_TRACE(cancellable);
        platform::DeleteFileIfExists(CancelPath());
        if (!cancellable) {
            session_->SetFatalError("下载失败");
            session_->Refresh();
            ASSERT_FALSE(session_->CanCancel());
        }
        UpdateWindow window(session_);
        PostMessageW(window.Handle(), WM_LBUTTONDOWN, MK_LBUTTON, Press(330, 20));
        RunMs(window);
        EXPECT_EQ(presents.alphas.back(), 0);
        EXPECT_FALSE(CancelWritten());
        window.Dispose();
        EXPECT_EQ(CancelWritten(), cancellable);
        if (cancellable) {
            EXPECT_EQ(platform::ReadAllBytes(CancelPath()), "1");
        }
    }
}

TEST_F(WindowTest, SecondCloseAndSecondDisposeDoNothing) {
    UpdateWindow window(session_);
    // The system's close command takes the user's road.
    PostMessageW(window.Handle(), WM_CLOSE, 0, 0);
    PostMessageW(window.Handle(), WM_CLOSE, 0, 0);
    PostMessageW(window.Handle(), UpdateWindow::RefreshMessage, 0, 0);
    RunMs(window);
    // One fade and no redraw once closing: the constant alpha never rises.
    EXPECT_LE(presents.alphas.size(), 15u);
    EXPECT_EQ(presents.alphas.back(), 0);
    for (size_t i = 1; i < presents.alphas.size(); ++i) EXPECT_LE(presents.alphas[i], presents.alphas[i - 1]);

    window.Dispose();
    ASSERT_TRUE(CancelWritten());
    platform::DeleteFileIfExists(CancelPath());
    window.Dispose();
    EXPECT_FALSE(CancelWritten());
    EXPECT_TRUE(NoQuitPending());
}

TEST_F(WindowTest, SessionChangeFromAnotherThreadRedraws) {
    UpdateWindow window(session_);
    // The poll thread's part: once the window shows, change the status and ask
    // for a redraw; close once the new frame was presented.
    std::thread poll([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (presentCount.load() == 0 && std::chrono::steady_clock::now() < deadline) platform::SleepMs(5);
        test::ShowDownloading(*session_, 50);
        session_->Changed.Invoke();
        while (lastFilled.load() != 5 && std::chrono::steady_clock::now() < deadline) platform::SleepMs(5);
        session_->CloseRequestedHandler.Invoke();
    });
    RunMs(window);
    poll.join();
    EXPECT_EQ(lastFilled.load(), 5);
    EXPECT_EQ(presents.alphas.back(), 0);
}

TEST_F(WindowTest, PressesInTheTopBandMinimiseDragOrDoNothing) {
    ScopedHook show(NativeWindow::ShowWindow, &RecordingShowWindow);
    ScopedHook release(NativeWindow::ReleaseCapture, &RecordingReleaseCapture);
    ScopedHook send(NativeWindow::SendMessageW, &RecordingSendMessage);
    UpdateWindow window(session_);
    for (const LPARAM press : {Press(302, 52), Press(258, 10), Press(100, 53), Press(-4, 3), Press(200, -1)}) {
        PostMessageW(window.Handle(), WM_LBUTTONDOWN, MK_LBUTTON, press);
    }
    session_->CloseRequestedHandler.Invoke();
    RunMs(window);
    EXPECT_EQ(calls, (std::vector<std::string>{"minimise", "release-capture", "caption-drag 2", "release-capture",
                                               "caption-drag 2", "release-capture", "caption-drag 2"}));
    window.Dispose();
    EXPECT_FALSE(CancelWritten());
}

TEST_F(WindowTest, FailedPresentEndsTheFadeWithAlphaZero) {
    UpdateWindow window(session_);
    presents.failFromCall = 1;  // the first fade frame fails
    session_->CloseRequestedHandler.Invoke();
    RunMs(window);
    ASSERT_EQ(presents.alphas.size(), 3u);
    EXPECT_EQ(presents.alphas[0], 255);
    EXPECT_EQ(presents.alphas[1], 255);  // read less than 4 ms after the start
    EXPECT_EQ(presents.alphas[2], 0);
}

TEST_F(WindowTest, WithoutGdiplusNoPicturesButTextsAndFilesStillMade) {
    ScopedHook startup(NativeWindow::GdiplusStartup, &FailingStartup);
    test::ShowDownloading(*session_, 40);
    UpdateWindow window(session_);
    EXPECT_FALSE(window.HasLogoImage());
    EXPECT_FALSE(window.HasBoxImage());
    ASSERT_TRUE(window.LogoPath() && window.BoxPath());
    const std::string logo = *window.LogoPath();
    const std::string box = *window.BoxPath();
    EXPECT_TRUE(platform::FileExists(logo));
    EXPECT_TRUE(platform::FileExists(box));

    session_->CloseRequestedHandler.Invoke();
    RunMs(window);
    const std::vector<uint32_t>& frame = presents.firstFrame;
    ASSERT_EQ(frame.size(), static_cast<size_t>(kWindowPixelCount));
    EXPECT_FALSE(test::NonWhiteBox(frame.data(), W, 45, 152, 293, 262).has_value());
    const auto title = test::NonWhiteBox(frame.data(), W, 30, 13, 160, 41);
    ASSERT_TRUE(title.has_value());
    // Text pixels drawn by GDI are opaque in the shown frame.
    for (int y = title->top; y <= title->bottom; ++y)
        for (int x = title->left; x <= title->right; ++x) ASSERT_EQ(Alpha(frame[x + W * y]), 0xFF) << x << "," << y;
    // Four filled chevrons of ten.
    const int start = ChevronRowStart(10);
    EXPECT_LT(test::Red(frame[start + 3 + 9 * 3 + W * 329]), 0x80);
    EXPECT_GT(test::Red(frame[start + 3 + 9 * 4 + W * 329]), 0x80);

    window.Dispose();
    EXPECT_FALSE(platform::FileExists(logo));
    EXPECT_FALSE(platform::FileExists(box));
}

TEST_F(WindowTest, CreationFailuresRaiseAndLeaveNothingBehind) {
    const std::string pid = std::to_string(platform::CurrentProcessId());
    const std::string logo = platform::GetTempFolder() + "halvern-stub-logo-" + pid + ".png";
    const std::string box = platform::GetTempFolder() + "halvern-stub-box-" + pid + ".png";
    struct Case {
        const char* message;
        int which;
    };
    for (const Case& c : {Case{"无法创建下载器窗口", 0}, Case{"无法创建下载器绘图表面", 1},
                          Case{"无法创建下载器绘图位图", 2}}) {
        SCOPED_TRACE(c.message);
        ScopedHook window(NativeWindow::CreateWindowExW, c.which == 0 ? &FailingCreateWindow : &::CreateWindowExW);
        ScopedHook dc(NativeWindow::CreateCompatibleDC,
                      c.which == 1 ? &FailingCreateCompatibleDC : &::CreateCompatibleDC);
        ScopedHook dib(NativeWindow::CreateDIBSection, c.which == 2 ? &FailingCreateDIBSection : &::CreateDIBSection);
        try {
            UpdateWindow failing(session_);
            ADD_FAILURE() << "no error";
        } catch (const InvalidOperationException& e) {
            EXPECT_TRUE(IsExactly<InvalidOperationException>(e));
            EXPECT_EQ(e.Message(), c.message);
        }
        EXPECT_FALSE(platform::FileExists(logo));
        EXPECT_FALSE(platform::FileExists(box));
        EXPECT_FALSE(CancelWritten());
        EXPECT_EQ(NativeWindow::GdiplusToken(), 0u);
        EXPECT_TRUE(NoQuitPending());
    }
}

TEST(WindowAssetTest, MissingPictureMakesNoFileAndHeldFileStays) {
    const std::string missing = platform::GetTempFolder() + "halvern-stub-missing-" +
                                std::to_string(platform::CurrentProcessId()) + ".png";
    UpdateWindow::Asset asset = UpdateWindow::ExtractAsset(
        GetModuleHandleW(nullptr), "HalvernBrowser.Windows.Updater.Assets.missing.png", "halvern-stub-missing.png");
    EXPECT_FALSE(asset.image);
    EXPECT_FALSE(asset.path.has_value());
    EXPECT_FALSE(platform::FileExists(missing));
    UpdateWindow::TryDeleteFile(std::nullopt);

    // The embedded picture is copied whole.
    UpdateWindow::Asset logo =
        UpdateWindow::ExtractAsset(GetModuleHandleW(nullptr), UpdateWindow::kLogoResource, "halvern-test-copy.png");
    ASSERT_TRUE(logo.path.has_value());
    const std::string bytes = platform::ReadAllBytes(*logo.path);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    logo.image.Reset();
    NativeWindow::ShutdownGdiplus();

    // A file that another opener holds without sharing stays; no error.
    {
        platform::File held = platform::File::Open(*logo.path, platform::FileMode::Open, platform::FileAccess::Read,
                                                   platform::FileShare::None);
        EXPECT_NO_THROW(UpdateWindow::TryDeleteFile(logo.path));
        EXPECT_TRUE(platform::FileExists(*logo.path));
    }
    UpdateWindow::TryDeleteFile(logo.path);
    EXPECT_FALSE(platform::FileExists(*logo.path));
}

}  // namespace
}  // namespace halvern::windows_updater
