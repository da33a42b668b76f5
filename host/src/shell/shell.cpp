#include "shell/shell.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <chrono>
#include <memory>
#include <mutex>

#include "core/startup_marks.h"
#include "core/window_icon.h"
#include "shell/app_origin.h"
#include "shell/asset_scheme_handler.h"
#include "shell/bridge_object.h"
#include "shell/bridge_script.h"
#include "shell/full_screen.h"
#include "shell/quit_on_signal.h"
#include "shell/rendering_setup.h"
#include "shell/station_page.h"
#include "shell/station_view.h"
#include "shell/zoom_guard.h"

namespace {

// When the setup step runs: this long after the page has loaded, or at the latest this long
// after the event loop starts.
constexpr auto kSetupAfterLoad = std::chrono::milliseconds(200);
constexpr auto kSetupAtLatest = std::chrono::seconds(5);

QString qstr(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Where emitted events go. Any thread may emit; the bridge lives on the GUI thread, so the
// signal is queued there. Cleared before the bridge goes away at quit.
struct EmitTarget {
    std::mutex mutex;
    BridgeObject* bridge = nullptr;
};

AppHandle make_handle(const std::shared_ptr<EmitTarget>& target) {
    auto send = [target](std::string_view event, std::string payload) {
        std::lock_guard lock(target->mutex);
        BridgeObject* bridge = target->bridge;
        if (!bridge) return false;
        return QMetaObject::invokeMethod(
            bridge,
            [bridge, name = qstr(event), body = QString::fromStdString(payload)] {
                Q_EMIT bridge->hostEvent(name, body);
            },
            Qt::QueuedConnection);
    };
    return AppHandle(std::make_shared<const AppHandle::EmitFn>(std::move(send)));
}

class QtShellApp : public ShellApp {
public:
    QtShellApp(AppHandle handle, QString label, QWebEngineView* view)
        : handle_(std::move(handle)), label_(std::move(label)), view_(view) {}

    AppHandle handle() const override { return handle_; }

    bool set_window_title(std::string_view label, std::string_view title) override {
        if (qstr(label) != label_ || !view_ || !view_->isWindow()) return false;
        view_->setWindowTitle(qstr(title));
        return true;
    }

private:
    AppHandle handle_;
    QString label_;
    QWebEngineView* view_;
};

FatalHandler fatal_handler = nullptr;
QtMessageHandler qt_handler = nullptr;

// Qt ends the process on a fatal message (no display, no platform plugin); route it through
// the host's own fatal report instead. Everything else goes to Qt's usual output.
void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg && fatal_handler) fatal_handler(text.toStdString());
    if (qt_handler) qt_handler(type, context, text);
}

QIcon window_icon(std::span<const unsigned char> rgba) {
    QImage image(rgba.data(), kWindowIconSide, kWindowIconSide, kWindowIconSide * 4,
                 QImage::Format_RGBA8888);
    return QIcon(QPixmap::fromImage(image.copy()));
}

}  // namespace

ShellResult run_shell(const AppContext& ctx, CommandHandler handler, SetupStep setup,
                      FatalHandler fatal) {
    startup_mark("shell");
    fatal_handler = fatal;
    qt_handler = qInstallMessageHandler(on_qt_message);
    register_app_scheme();

    // Qt reads only the program name from here: the host takes no command line.
    static int argc = 1;
    static char name[] = "kestrix-station";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    startup_mark("qt-application");
    QApplication::setApplicationName(qstr(ctx.identity.package_name));
    QApplication::setApplicationDisplayName(qstr(ctx.identity.product_name));
    QApplication::setApplicationVersion(qstr(ctx.identity.version));
    QApplication::setOrganizationDomain(QStringLiteral("kestrix.org"));
    QApplication::setDesktopFileName(qstr(ctx.identity.identifier));
    quit_on_termination_signals(&app);
    const QIcon icon = window_icon(ctx.window_icon);
    QApplication::setWindowIcon(icon);
    choose_rendering();  // before the web engine starts

    // A named profile keeps its storage on disk, so the page's Web Storage outlives restarts.
    auto* profile = new QWebEngineProfile(QStringLiteral("station"));
    profile->installUrlSchemeHandler(kAppScheme, new AssetSchemeHandler(profile));
    startup_mark("profile");

    auto* view = new StationView();
    auto* page = new StationPage(profile, view);
    startup_mark("view");
    QWebEngineSettings* settings = page->settings();
    // Cue tones must sound even when no click came first (an audio context created at load
    // stays suspended under the default rule); the muted video would start either way.
    settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);

    auto target = std::make_shared<EmitTarget>();
    auto* channel = new QWebChannel(page);
    auto* bridge = new BridgeObject(std::move(handler), channel);
    if (ctx.page_bridge) {
        channel->registerObject(QStringLiteral("host"), bridge);
        page->setWebChannel(channel, QWebEngineScript::MainWorld);
        page->scripts().insert(bridge_script());
        std::lock_guard lock(target->mutex);
        target->bridge = bridge;
    }
    // However the bridge goes, emitters stop reaching for it first.
    QObject::connect(bridge, &QObject::destroyed, [target] {
        std::lock_guard lock(target->mutex);
        target->bridge = nullptr;
    });

    startup_mark("bridge");
    view->setPage(page);
    view->setWindowTitle(qstr(ctx.window.title));
    view->setWindowIcon(icon);
    view->resize(ctx.window.content_size.width, ctx.window.content_size.height);
    view->setMinimumSize(ctx.window.min_content_size.width, ctx.window.min_content_size.height);
    if (!ctx.window.zoom_hotkeys) block_page_zoom(view);
    allow_full_screen(view);
    page->load(app_url(QLatin1Char('/') + qstr(ctx.window.entry)));
    startup_mark("load-started");
    view->show();
    startup_mark("shown");
    QObject::connect(page, &QWebEnginePage::loadFinished, [] { startup_mark("page-loaded"); });

    ShellResult result;
    QtShellApp shell_app(make_handle(target), qstr(ctx.window.label), view);
    // The setup step starts the gamepads thread, whose first act (opening the gamepad library:
    // device scan, controller database) would compete for the CPU with the page's first paint.
    // So it runs once the page has loaded and had a moment to paint, or at the latest a few
    // seconds after start; the page, subscribed by then, also gets the poller's first emission.
    bool setup_done = false;
    auto run_setup = [&] {
        if (setup_done) return;
        setup_done = true;
        startup_mark("setup");
        if (std::optional<std::string> error = setup(shell_app)) {
            result.error = "setup step failed: " + *error;
            QApplication::exit(1);
        }
    };
    QObject::connect(page, &QWebEnginePage::loadFinished, &app,
                     [&] { QTimer::singleShot(kSetupAfterLoad, &app, run_setup); });
    QTimer::singleShot(kSetupAtLatest, &app, run_setup);
    result.exit_status = QApplication::exec();

    // Orderly end for the web engine: the page before its profile, so the profile writes
    // its storage out. Emitters on other threads find no bridge from here on.
    {
        std::lock_guard lock(target->mutex);
        target->bridge = nullptr;
    }
    delete view;
    delete profile;
    return result;
}
