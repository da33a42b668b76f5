/*
 * Checks the values that build_app_context puts together for the shell, so a change to the
 * identity, window sizes, icon or asset count must be repeated here.
 */
#include "core/app_context.h"

#include <gtest/gtest.h>

#include "core/window_icon.h"

namespace {

TEST(AppContext, CarriesIdentityWindowAndIcon) {
    AppContext ctx = build_app_context();
    EXPECT_EQ(ctx.identity.product_name, "KESTRIX Driver Station");
    EXPECT_EQ(ctx.identity.version, "0.1.3");
    EXPECT_EQ(ctx.identity.identifier, "org.kestrix.station");
    // The three escaped bytes are the UTF-8 form of an em dash.
    EXPECT_EQ(ctx.identity.description,
              "KESTRIX Driver Station \xE2\x80\x94 video + gamepads for the KESTRIX FTC simulator");
    EXPECT_EQ(ctx.identity.package_name, "kestrix-station");
    EXPECT_EQ(ctx.window.label, "main");
    EXPECT_EQ(ctx.window.title, ctx.identity.product_name);
    EXPECT_EQ(ctx.window.content_size.width, 1600);
    EXPECT_EQ(ctx.window.content_size.height, 940);
    EXPECT_EQ(ctx.window.min_content_size.width, 960);
    EXPECT_EQ(ctx.window.min_content_size.height, 600);
    // Four bytes per RGBA pixel: 4096 / 4 = 1024 pixels, a 32 by 32 square.
    EXPECT_EQ(ctx.window_icon.size(), 4096u);
    EXPECT_EQ(ctx.assets.size(), 3u);
    EXPECT_TRUE(ctx.page_bridge);
}

}  // namespace
