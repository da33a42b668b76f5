#include "shell/full_screen.h"

#include <QEvent>
#include <QShortcut>
#include <QWebEngineFullScreenRequest>
#include <QWebEnginePage>
#include <QWebEngineSettings>

namespace {

class FullScreen : public QObject {
public:
    explicit FullScreen(QWebEngineView* view)
        : QObject(view), view_(view), esc_(new QShortcut(Qt::Key_Escape, view)) {
        // Esc belongs to the page until it is full screen.
        esc_->setEnabled(false);
        connect(esc_, &QShortcut::activated, this, &FullScreen::leave);
        view_->window()->installEventFilter(this);
    }

    void on_request(QWebEngineFullScreenRequest request) {
        QWidget* window = view_->window();
        if (request.toggleOn() == page_full_) {
            request.accept();
            return;
        }
        request.accept();
        page_full_ = request.toggleOn();
        esc_->setEnabled(page_full_);
        if (page_full_) {
            former_states_ = window->windowState();
            former_geometry_ = window->geometry();
            window->showFullScreen();
        } else {
            restore();
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Left by the window manager (or the system) rather than by the page: tell the page.
        if (event->type() == QEvent::WindowStateChange && page_full_ &&
            !view_->window()->isFullScreen())
            leave();
        return QObject::eventFilter(watched, event);
    }

private:
    // The page answers with a request to leave, which restores the window.
    void leave() { view_->page()->triggerAction(QWebEnginePage::ExitFullScreen); }

    void restore() {
        QWidget* window = view_->window();
        if (former_states_ & Qt::WindowFullScreen) return;  // it was full screen before the page
        if (former_states_ & Qt::WindowMaximized) {
            window->showMaximized();
        } else {
            window->showNormal();
            window->setGeometry(former_geometry_);
        }
    }

    QWebEngineView* view_;
    QShortcut* esc_;
    bool page_full_ = false;
    Qt::WindowStates former_states_;
    QRect former_geometry_;
};

}  // namespace

void allow_full_screen(QWebEngineView* view) {
    view->settings()->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    auto* full_screen = new FullScreen(view);
    QObject::connect(view->page(), &QWebEnginePage::fullScreenRequested, full_screen,
                     [full_screen](QWebEngineFullScreenRequest r) { full_screen->on_request(r); });
}
