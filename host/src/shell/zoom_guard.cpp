#include "shell/zoom_guard.h"

#include <QApplication>
#include <QWheelEvent>

namespace {

class ZoomGuard : public QObject {
public:
    explicit ZoomGuard(QWidget* window) : QObject(window), window_(window) {}

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        if (event->type() != QEvent::Wheel) return false;
        if (!(static_cast<QWheelEvent*>(event)->modifiers() & Qt::ControlModifier)) return false;
        // The view's render widget is created by the engine later, so filter by window.
        auto* widget = qobject_cast<QWidget*>(receiver);
        return widget && widget->window() == window_;
    }

private:
    QWidget* window_;
};

}  // namespace

void block_page_zoom(QWidget* window) { qApp->installEventFilter(new ZoomGuard(window)); }
