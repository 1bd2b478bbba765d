// The product's own constants: the installed version, the release channel and platform of this build, and
// the maker's addresses (support mail, web site, update service). One place, so that the About page, the
// sidebar, the update check and the download links agree.
//
// The maker's addresses use reserved example names until real ones exist; the update service can be pointed
// elsewhere with the setting "updateServiceUrl".
#pragma once

#include <string_view>

inline constexpr std::string_view product_name = "Quenlith";
inline constexpr std::string_view product_version = "0.1.6";
inline constexpr std::string_view product_version_label = "Version 0.1.6 Beta";
inline constexpr std::string_view product_channel = "beta";
inline constexpr std::string_view product_platform = "linux-x64";
inline constexpr std::string_view product_support_email = "support@quenlith.example";
inline constexpr std::string_view product_website = "https://quenlith.example";
inline constexpr std::string_view product_update_service = "https://updates.quenlith.example";
