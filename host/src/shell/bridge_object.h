#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>

#include "shell/shell.h"

// The native end of the page bridge, published to the page through QWebChannel. It offers
// the page exactly two things: host events and the command handler.
class BridgeObject : public QObject {
    Q_OBJECT
public:
    BridgeObject(CommandHandler handler, QObject* parent);

    // Answer: {"answer": <json text>} when handled, {"error": <text>} otherwise.
    Q_INVOKABLE QJsonObject invoke(const QString& name, const QJsonValue& args);

Q_SIGNALS:
    void hostEvent(const QString& name, const QString& payload);

private:
    CommandHandler handler_;
};
