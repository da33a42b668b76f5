#pragma once

#include <QString>
#include <QUrl>

// The page's origin: a scheme of our own, the same on every start, so that the profile finds
// the page's Web Storage again.
inline constexpr char kAppScheme[] = "kestrix";
inline constexpr char kAppHost[] = "app";

inline QUrl app_url(const QString& path) {
    QUrl url;
    url.setScheme(QString::fromLatin1(kAppScheme));
    url.setHost(QString::fromLatin1(kAppHost));
    url.setPath(path);
    return url;
}

inline bool is_app_origin(const QUrl& url) {
    return url.scheme() == QLatin1String(kAppScheme) && url.host() == QLatin1String(kAppHost);
}

// Must run before the QApplication exists.
void register_app_scheme();
