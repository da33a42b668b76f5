#pragma once

#include <string_view>

// The application's identity and its one window, fixed at build time.
struct AppIdentity {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view description;
    std::string_view package_name;
};

struct Size {
    int width;
    int height;
};

struct WindowConfig {
    std::string_view label;
    std::string_view title;
    std::string_view entry;  // page loaded from the application origin
    Size content_size;       // the web view, without the title bar
    Size min_content_size;
    bool zoom_hotkeys;
};

inline constexpr AppIdentity kIdentity{
    .product_name = "KESTRIX Driver Station",
    .version = KX_VERSION,  // the project version in the top CMakeLists.txt
    .identifier = "org.kestrix.station",
    .description = "KESTRIX Driver Station \u2014 video + gamepads for the KESTRIX FTC simulator",
    .package_name = "kestrix-station",
};

inline constexpr WindowConfig kMainWindow{
    .label = "main",
    .title = "KESTRIX Driver Station",
    .entry = "index.html",
    .content_size = {1600, 940},
    .min_content_size = {960, 600},
    .zoom_hotkeys = false,
};
