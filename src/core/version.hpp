#pragma once
// The application's version, as the banner, the page and the package show it.
namespace zarvo {
inline constexpr const char* kAppVersion = "1.3.0";
}  // namespace zarvo
