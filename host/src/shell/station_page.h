#pragma once

#include <QWebEnginePage>

// The page of window `main`: stays on the application origin.
class StationPage : public QWebEnginePage {
    Q_OBJECT
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
};
