/*
 * Decides between GPU and software drawing and gives the reason as text. The setting is parsed
 * into a request first; a forced request settles the matter, and an automatic one depends on the
 * renderer name that the probe returns. Doubtful cases, such as no OpenGL or a nameless renderer,
 * end in software.
 */
#include "rendering/render_path.h"

#include <algorithm>
#include <cctype>

namespace {

std::string lower_trimmed(std::string_view s) {
    // Taking unsigned char keeps std::isspace away from negative values, for which it is
    // undefined.
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// Renderer names of CPU rasterisers: Mesa's (llvmpipe, softpipe, swrast and the classic
// "Software Rasterizer"), Windows' fallbacks, Apple's, and SwiftShader.
constexpr std::string_view kSoftwareRenderers[] = {
    "llvmpipe",
    "softpipe",
    "swrast",
    "software rasterizer",
    "gdi generic",
    "basic render",
    "apple software renderer",
    "swiftshader",
};

}  // namespace

// Matching is done on the cleaned copy, so " GPU " forces the GPU path, while the error message
// quotes the value as the user wrote it.
ParsedRenderRequest parse_render_request(const char* value) {
    if (!value) return {};
    const std::string v = lower_trimmed(value);
    if (v.empty() || v == "auto") return {};
    if (v == "gpu") return {RenderRequest::Gpu, std::nullopt};
    if (v == "software") return {RenderRequest::Software, std::nullopt};
    return {RenderRequest::Automatic,
            "KX_RENDERING: unknown value \"" + std::string(value) +
                "\" (expected software, gpu or auto); choosing automatically"};
}

bool is_software_renderer(std::string_view renderer) {
    const std::string r = lower_trimmed(renderer);
    if (r.empty()) return true;  // a context that cannot name its renderer is no GPU to rely on
    // A substring search, since renderer strings carry more than the name: "llvmpipe (LLVM
    // 15.0.6)" is lowered and then found to contain "llvmpipe". Entries in the table must be lower
    // case, or they would never match.
    return std::any_of(std::begin(kSoftwareRenderers), std::end(kSoftwareRenderers),
                       [&](std::string_view name) { return r.find(name) != std::string::npos; });
}

// Forced requests return before the probe is called, so they never depend on whether an OpenGL
// context can be made.
RenderChoice choose_render_path(RenderRequest request,
                                const std::function<std::optional<std::string>()>& probe) {
    switch (request) {
        case RenderRequest::Gpu:
            return {RenderPath::Gpu, "gpu: asked for"};
        case RenderRequest::Software:
            return {RenderPath::Software, "software: asked for"};
        case RenderRequest::Automatic:
            break;
    }
    const std::optional<std::string> renderer = probe();
    // No value means no context could be made; an empty name is a separate case that
    // is_software_renderer handles.
    if (!renderer) return {RenderPath::Software, "software: no OpenGL"};
    if (is_software_renderer(*renderer)) return {RenderPath::Software, "software: " + *renderer};
    return {RenderPath::Gpu, "gpu: " + *renderer};
}
