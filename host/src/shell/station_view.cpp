/*
 * Builds the engine's standard context menu for each right-click, strips the browser actions and
 * stray separators, and shows the rest unless nothing is left.
 */
#include "shell/station_view.h"

#include <QContextMenuEvent>
#include <QMenu>

namespace {

constexpr QWebEnginePage::WebAction kBrowserActions[] = {
    QWebEnginePage::Back,
    QWebEnginePage::Forward,
    QWebEnginePage::Reload,
    QWebEnginePage::SavePage,
    QWebEnginePage::ViewSource,
    QWebEnginePage::InspectElement,
    QWebEnginePage::OpenLinkInNewWindow,
    QWebEnginePage::OpenLinkInNewTab,
    QWebEnginePage::OpenLinkInNewBackgroundTab,
    QWebEnginePage::DownloadLinkToDisk,
    QWebEnginePage::DownloadImageToDisk,
    QWebEnginePage::DownloadMediaToDisk,
    QWebEnginePage::ToggleMediaControls,
    QWebEnginePage::ToggleMediaLoop,
};

// Leading, trailing and doubled separators left behind by the removals.
void tidy_separators(QMenu* menu) {
    // The last action kept; while it is null, a separator would be leading. Separator, Copy,
    // separator, separator, Paste, separator becomes Copy, separator, Paste.
    QAction* previous = nullptr;
    // actions() returns a list of its own, so removing from the menu doesn't disturb the loop.
    for (QAction* action : menu->actions()) {
        if (action->isSeparator() && (!previous || previous->isSeparator()))
            menu->removeAction(action);
        else
            previous = action;
    }
    if (previous && previous->isSeparator()) menu->removeAction(previous);
}

}  // namespace

void StationView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = createStandardContextMenu();
    // Removing an action the menu doesn't hold does nothing, so the whole list can be tried on
    // every menu.
    for (QWebEnginePage::WebAction action : kBrowserActions) menu->removeAction(pageAction(action));
    tidy_separators(menu);
    if (menu->actions().isEmpty()) {
        delete menu;
        return;
    }
    // popup() returns at once, so the menu has to delete itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose, true);
    menu->popup(event->globalPos());
}
