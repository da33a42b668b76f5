#include "shell/rendering_setup.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/startup_marks.h"
#include "rendering/render_path.h"

namespace {

// The renderer of the context that Qt Quick shares with (Qt made it with the application), or
// of a new one; nothing when no OpenGL context can be made current.
std::optional<std::string> opengl_renderer() {
    QOpenGLContext* context = QOpenGLContext::globalShareContext();
    std::unique_ptr<QOpenGLContext> own;
    if (!context || !context->isValid()) {
        own = std::make_unique<QOpenGLContext>();
        if (!own->create()) return std::nullopt;
        context = own.get();
    }
    QOffscreenSurface surface;
    surface.setFormat(context->format());
    surface.create();
    if (!surface.isValid() || !context->makeCurrent(&surface)) return std::nullopt;
    const auto* renderer = context->functions()->glGetString(GL_RENDERER);
    std::string name = renderer ? reinterpret_cast<const char*>(renderer) : "";
    context->doneCurrent();
    return name;
}

}  // namespace

void choose_rendering() {
    const ParsedRenderRequest parsed = parse_render_request(std::getenv("KX_RENDERING"));
    if (parsed.error) std::fprintf(stderr, "%s\n", parsed.error->c_str());
    const RenderChoice choice = choose_render_path(parsed.request, opengl_renderer);
    if (choice.path == RenderPath::Software)
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    startup_mark("rendering " + choice.reason);
}
