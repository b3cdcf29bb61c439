// The window's two embedded pictures: copied to temporary files that GDI+
// loads (an image keeps its file open), deleted at disposal.

#include "HalvernBrowser.Windows.Updater/UpdateWindow.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "Platform/System.h"
#include "Platform/Text.h"

namespace halvern::windows_updater {

void UpdateWindow::LoadAssets() {
    Asset logo = ExtractAsset(module_, kLogoResource, kLogoBaseName);
    logoImage_ = std::move(logo.image);
    logoPath_ = std::move(logo.path);
    Asset box = ExtractAsset(module_, kBoxResource, kBoxBaseName);
    boxImage_ = std::move(box.image);
    boxPath_ = std::move(box.path);
}

UpdateWindow::Asset UpdateWindow::ExtractAsset(HMODULE module, const std::string& resourceName,
                                               const std::string& baseName) {
    Asset asset;
    const std::wstring wideName = platform::ToWide(resourceName);
    const HRSRC resource = NativeWindow::FindResourceW(module, wideName.c_str(), RT_RCDATA);
    if (!resource) return asset;
    const HGLOBAL loaded = NativeWindow::LoadResource(module, resource);
    const void* data = loaded ? NativeWindow::LockResource(loaded) : nullptr;
    if (!data) return asset;
    const DWORD size = NativeWindow::SizeofResource(module, resource);

    const size_t dot = baseName.rfind('.');
    const std::string stem = dot == std::string::npos ? baseName : baseName.substr(0, dot);
    const std::string path = platform::CombinePath(
        platform::GetTempFolder(), stem + "-" + std::to_string(platform::CurrentProcessId()) + ".png");
    {
        platform::File file =
            platform::File::Open(path, platform::FileMode::Create, platform::FileAccess::ReadWrite,
                                 platform::FileShare::None);
        file.Write(data, size);
    }
    asset.path = path;
    NativeWindow::LoadImageFile(path, *asset.image.Put());
    return asset;
}

void UpdateWindow::TryDeleteFile(const std::optional<std::string>& path) {
    if (!path) return;
    try {
        platform::DeleteFileIfExists(*path);
    } catch (const IOException&) {
    } catch (const UnauthorizedAccessException&) {
    }
}

}  // namespace halvern::windows_updater
