/*
 * Checks how the render setting is parsed and how a request, together with the OpenGL renderer's
 * name, leads to the software or GPU path. Parsing yields a request and perhaps an error; the
 * choice then yields a path and a reason, calling a probe for the renderer name when the request
 * is automatic. The probes here are lambdas with fixed answers, so no graphics context is needed.
 */
#include "rendering/render_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(RenderRequest, ReadsTheSetting) {
    struct Case {
        const char* value;
        RenderRequest request;
    };
    // Null stands for an unset variable and counts like an empty one. Case and surrounding white
    // space, a newline included, make no difference.
    const Case cases[] = {
        {nullptr, RenderRequest::Automatic},   {"", RenderRequest::Automatic},
        {"auto", RenderRequest::Automatic},    {"  AUTO ", RenderRequest::Automatic},
        {"gpu", RenderRequest::Gpu},           {"GPU", RenderRequest::Gpu},
        {"software", RenderRequest::Software}, {" Software\n", RenderRequest::Software},
    };
    for (const Case& c : cases) {
        const ParsedRenderRequest parsed = parse_render_request(c.value);
        EXPECT_EQ(parsed.request, c.request) << (c.value ? c.value : "(unset)");
        EXPECT_FALSE(parsed.error) << (c.value ? c.value : "(unset)");
    }
}

TEST(RenderRequest, UnknownValueIsReportedAndChoosesAutomatically) {
    // "soft" and "gpu software" show that a value must match as a whole: neither a prefix nor two
    // valid words together will do.
    for (const char* value : {"opengl", "soft", "gpu software", "1"}) {
        const ParsedRenderRequest parsed = parse_render_request(value);
        EXPECT_EQ(parsed.request, RenderRequest::Automatic) << value;
        // Stops the test here when there is no error text, because the next two checks dereference
        // it.
        ASSERT_TRUE(parsed.error) << value;
        EXPECT_NE(parsed.error->find(std::string("\"") + value + "\""), std::string::npos);
        EXPECT_NE(parsed.error->find("software, gpu or auto"), std::string::npos);
    }
}

TEST(RenderPathChoice, SoftwareRenderersAreRecognised) {
    struct Case {
        const char* renderer;
        bool software;
    };
    // The pairs rule out shortcuts: "LLVM" also appears in the Radeon and SVGA3D names, and
    // "D3D12" occurs with both a CPU and a GPU adapter. An empty name counts as software.
    const Case cases[] = {
        // CPU rasterisers as their drivers name themselves.
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Mesa X11 swrast", true},
        {"Software Rasterizer", true},
        {"GDI Generic", true},
        {"D3D12 (Microsoft Basic Render Driver)", true},
        {"Apple Software Renderer", true},
        {"Google SwiftShader", true},
        {"", true},
        // GPUs, virtual GPUs backed by the host's, and names that merely look alike.
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
        {"NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", false},
        {"Apple M1", false},
        {"virgl (Intel(R) UHD Graphics 630)", false},
        {"SVGA3D; build: RELEASE; LLVM;", false},
        {"D3D12 (NVIDIA GeForce RTX 3060)", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_software_renderer(c.renderer), c.software) << c.renderer;
}

TEST(RenderPathChoice, AutomaticFollowsTheProbe) {
    // The inner lambda holds its own copy of the answer, so it stays valid after probe_with
    // returns.
    auto probe_with = [](std::optional<std::string> r) { return [r] { return r; }; };
    RenderChoice choice = choose_render_path(RenderRequest::Automatic,
                                             probe_with("llvmpipe (LLVM 15.0.6, 256 bits)"));
    EXPECT_EQ(choice.path, RenderPath::Software);
    EXPECT_EQ(choice.reason, "software: llvmpipe (LLVM 15.0.6, 256 bits)");

    choice = choose_render_path(RenderRequest::Automatic, probe_with("NVIDIA GeForce GTX 1060"));
    EXPECT_EQ(choice.path, RenderPath::Gpu);
    EXPECT_EQ(choice.reason, "gpu: NVIDIA GeForce GTX 1060");

    // No value means that no OpenGL was found, which has its own reason text instead of a renderer
    // name.
    choice = choose_render_path(RenderRequest::Automatic, probe_with(std::nullopt));
    EXPECT_EQ(choice.path, RenderPath::Software);
    EXPECT_EQ(choice.reason, "software: no OpenGL");
}

TEST(RenderPathChoice, AForcedPathSkipsTheProbe) {
    int probes = 0;
    // The return type is spelt out because the literal alone would make the lambda return a const
    // char*.
    auto probe = [&]() -> std::optional<std::string> {
        ++probes;
        return "llvmpipe";
    };
    // Automatic choice would turn "llvmpipe" into the software path, so getting Gpu here shows
    // that the request wins.
    EXPECT_EQ(choose_render_path(RenderRequest::Gpu, probe).path, RenderPath::Gpu);
    EXPECT_EQ(choose_render_path(RenderRequest::Software, probe).path, RenderPath::Software);
    EXPECT_EQ(probes, 0);
}

}  // namespace
