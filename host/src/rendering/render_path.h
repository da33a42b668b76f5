#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// How the window is drawn. Gpu: Qt's defaults (OpenGL drawing, Chromium's GPU compositing).
// Software: Qt Quick's software backend with Chromium's GPU off, far cheaper than OpenGL
// emulated on the CPU (a virtual machine, a remote desktop, a machine without a GPU driver).
enum class RenderPath { Gpu, Software };

// What the user asked for (KX_RENDERING): a forced path, or the automatic choice.
enum class RenderRequest { Automatic, Gpu, Software };

struct ParsedRenderRequest {
    RenderRequest request = RenderRequest::Automatic;
    std::optional<std::string> error;  // an unknown value; the choice is then automatic
};

// Reads the setting's value: unset, empty or "auto" is automatic; "gpu" and "software" force
// a path (letter case and surrounding blanks do not matter).
ParsedRenderRequest parse_render_request(const char* value);

// Whether an OpenGL renderer string names an implementation that rasterises on the CPU.
bool is_software_renderer(std::string_view renderer);

struct RenderChoice {
    RenderPath path;
    std::string reason;  // for the start-up trace, e.g. "software: llvmpipe (LLVM 15.0.6)"
};

// The path for a request. `probe` returns the OpenGL renderer string, or nothing when no
// OpenGL context can be made; it is called only when the choice is automatic.
RenderChoice choose_render_path(RenderRequest request,
                                const std::function<std::optional<std::string>()>& probe);
