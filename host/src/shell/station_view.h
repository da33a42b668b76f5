#pragma once

#include <QWebEngineView>

// The web view of window `main`. Its context menu keeps the editing and clipboard entries and
// drops the browser ones (navigation, saving, page source, the inspector): an application
// window, not a browser, and no developer tools.
class StationView : public QWebEngineView {
    Q_OBJECT
public:
    using QWebEngineView::QWebEngineView;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
};
