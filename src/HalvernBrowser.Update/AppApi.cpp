#include "HalvernBrowser.Update/AppApi.h"

#include "Platform/System.h"
#include "Platform/Text.h"

namespace halvern::update::AppApi {

std::string DefaultApiBase() {
    return "https://" + std::string(kDefaultApiHost) + "/v1";
}

std::string GetApiBase() {
    std::optional<std::string> value = platform::GetEnvironmentVariableUtf8(std::string(kApiBaseVariable));
    if (platform::IsBlank(value)) return DefaultApiBase();
    // Only the trailing slashes go: anything else is judged where the base is parsed.
    std::string base = std::move(*value);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

}  // namespace halvern::update::AppApi
