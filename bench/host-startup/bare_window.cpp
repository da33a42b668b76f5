// A bare Qt WebEngine window of the host's size: the floor that the host's start-up time and
// memory are compared with. It shows a small inline page, or with an argument the page at that
// path (the host's own page files, to tell the page's cost from the host's). With
// KX_STARTUP_TRACE set it writes the same start-up marks as the host does.
#include <QApplication>
#include <QFileInfo>
#include <QWebEngineView>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

void mark(const char* name) {
    static const bool enabled = std::getenv("KX_STARTUP_TRACE") != nullptr;
    if (!enabled) return;
    using namespace std::chrono;
    const double ms = duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
    std::fprintf(stderr, "kx-startup %s %.3f\n", name, ms);
}

}  // namespace

int main(int argc, char** argv) {
    mark("run");
    QApplication app(argc, argv);
    mark("qt-application");
    QWebEngineView view;
    mark("view");
    QObject::connect(view.page(), &QWebEnginePage::loadFinished, [] { mark("page-loaded"); });
    view.resize(1600, 940);
    const QStringList args = QApplication::arguments();
    if (args.size() > 1)
        view.load(QUrl::fromLocalFile(QFileInfo(args[1]).absoluteFilePath()));
    else
        view.setHtml(QStringLiteral("<!doctype html><title>bare</title><h1>Bare window</h1>"),
                     QUrl(QStringLiteral("about:blank")));
    mark("load-started");
    view.show();
    mark("shown");
    return QApplication::exec();
}
