#include "Platform/Ownership.h"

#include <windows.h>

namespace halvern::platform {

void KernelHandleTraits::Close(Type handle) noexcept { CloseHandle(static_cast<HANDLE>(handle)); }

}  // namespace halvern::platform
