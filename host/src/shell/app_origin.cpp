#include "shell/app_origin.h"

#include <QWebEngineUrlScheme>

void register_app_scheme() {
    QWebEngineUrlScheme scheme(kAppScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
    // Deliberately not SecureScheme: the page talks plain http to match servers on the LAN,
    // which a secure origin would block as mixed content.
    QWebEngineUrlScheme::registerScheme(scheme);
}
