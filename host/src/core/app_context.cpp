/*
 * Gathers the build-time identity, window settings, page files and icon into one value, refusing
 * an icon of the wrong length.
 */
#include "core/app_context.h"

#include <stdexcept>

#include "core/window_icon.h"

AppContext build_app_context() {
    AppContext ctx{
        .identity = kIdentity,
        .window = kMainWindow,
        .assets = asset_table(),
        .window_icon = window_icon_rgba(),
    };
    // Four bytes for each of 32 x 32 pixels makes 4,096.
    if (ctx.window_icon.size() != 4u * kWindowIconSide * kWindowIconSide)
        throw std::logic_error("window icon has the wrong size");
    return ctx;
}
