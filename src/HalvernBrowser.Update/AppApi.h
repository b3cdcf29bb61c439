#pragma once
// Where the update API lives.

#include <string>
#include <string_view>

// The host of the built-in API base; a build names another with
// -DHALVERN_UPDATE_API_HOST="\"host\"".
#ifndef HALVERN_UPDATE_API_HOST
#define HALVERN_UPDATE_API_HOST "api.halvernbrowser.com"
#endif

namespace halvern::update::AppApi {

inline constexpr std::string_view kApiBaseVariable = "HALVERN_API_BASE";
inline constexpr std::string_view kDefaultApiHost = HALVERN_UPDATE_API_HOST;

// "https://" + the default host + "/v1".
std::string DefaultApiBase();
// The variable's value without its trailing '/' characters, or the default
// base when the variable is unset or blank. Read anew on every call.
std::string GetApiBase();

}  // namespace halvern::update::AppApi
