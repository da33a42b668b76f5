#include "shell/station_page.h"

#include "shell/app_origin.h"

bool StationPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    // The bridge's channel is open to whatever this view shows, so the view never leaves our
    // origin; the page itself has no reason to.
    return is_app_origin(url);
}
