// A bare Qt WebEngine window of the host's size showing a small inline page: the floor that
// the host's start-up time and memory are compared with.
#include <QApplication>
#include <QWebEngineView>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWebEngineView view;
    view.resize(1600, 940);
    view.setHtml(QStringLiteral("<!doctype html><title>bare</title><h1>Bare window</h1>"),
                 QUrl(QStringLiteral("about:blank")));
    view.show();
    return QApplication::exec();
}
