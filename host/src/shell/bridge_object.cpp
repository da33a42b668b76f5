/*
 * Carries a page call to the command handler as a name and compact JSON text, and wraps the
 * handler's optional answer in an object for the page.
 */
#include "shell/bridge_object.h"

#include <QJsonArray>
#include <QJsonDocument>

BridgeObject::BridgeObject(CommandHandler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {}

QJsonObject BridgeObject::invoke(const QString& name, const QJsonValue& args) {
    // Stays empty for null, strings, numbers and booleans: only an object or an array is passed on
    // as JSON.
    QByteArray args_json;
    if (args.isObject()) args_json = QJsonDocument(args.toObject()).toJson(QJsonDocument::Compact);
    if (args.isArray()) args_json = QJsonDocument(args.toArray()).toJson(QJsonDocument::Compact);
    const QByteArray utf8 = name.toUtf8();
    std::optional<std::string> answer =
        handler_(std::string_view(utf8.constData(), utf8.size()),
                 std::string_view(args_json.constData(), args_json.size()));
    if (!answer) return {{"error", QStringLiteral("Command %1 not found").arg(name)}};
    return {{"answer", QString::fromStdString(*answer)}};
}
