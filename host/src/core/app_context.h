#pragma once

#include <span>

#include "core/app_config.h"
#include "core/assets.h"

// Everything the shell needs to build the application, assembled once at start.
struct AppContext {
    AppIdentity identity;
    WindowConfig window;
    std::span<const AssetEntry> assets;
    std::span<const unsigned char> window_icon;  // RGBA, kWindowIconSide squared
    bool page_bridge = true;
};

AppContext build_app_context();
