/*
 * Answers page requests from the asset table: the URL's path goes to serve_asset, and the body and
 * content type it returns become the job's reply.
 */
#include "shell/asset_scheme_handler.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>

#include "core/assets.h"
#include "core/startup_marks.h"

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    // Kept percent-encoded because serve_asset decodes it; decoding here too would turn %252E into
    // a dot.
    const QByteArray path = job->requestUrl().path(QUrl::FullyEncoded).toUtf8();
    startup_mark("request " + path.toStdString());
    AssetResponse response = serve_asset(std::string_view(path.constData(), path.size()));
    // The buffer belongs to the job and goes with it.
    auto* body = new QBuffer(job);
    // This QByteArray constructor copies, so the reply doesn't depend on the local response.
    body->setData(QByteArray(response.body.data(), qsizetype(response.body.size())));
    body->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(response.content_type), body);
}
