#include "shell/bridge_script.h"

#include <QFile>

namespace {

QByteArray read_resource(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) qFatal("missing resource %s", qPrintable(path));
    return file.readAll();
}

}  // namespace

QWebEngineScript bridge_script() {
    // The resource sits in a static library, so the linker would drop it unless named here.
    Q_INIT_RESOURCE(shell);
    const QByteArray source =
        "(function () {\n" + read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) + "\n" +
        read_resource(QStringLiteral(":/kestrix/bridge.js")) + "\n})();\n";
    QWebEngineScript script;
    script.setName(QStringLiteral("kestrix-bridge"));
    script.setSourceCode(QString::fromUtf8(source));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}
