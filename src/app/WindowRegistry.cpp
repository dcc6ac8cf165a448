#include "app/WindowRegistry.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

namespace qv {

void WindowRegistry::registerScene(SceneDescription scene) {
    const WindowID id = scene.id;
    scenes_.insert_or_assign(id, std::move(scene));
}

const SceneDescription* WindowRegistry::scene(WindowID id) const {
    const auto found = scenes_.find(id);
    return found == scenes_.end() ? nullptr : &found->second;
}

QWidget* WindowRegistry::openWindow(WindowID id) {
    if (QWidget* open = findWindow(id)) {
        open->show();
        return open;
    }
    const SceneDescription* description = scene(id);
    if (!description) {
        return nullptr;
    }
    QWidget* window = makeWindow(*description);
    if (description->prepare) {
        description->prepare(window);
    }
    window->show();
    return window;
}

QWidget* WindowRegistry::openAndFocus(WindowID id, bool activate) {
    QWidget* window = openWindow(id);
    if (!window) {
        return nullptr;
    }
    focusWindow(id);
    if (activate) {
        // Raised over other programs' windows too, not only this program's.
        window->raise();
        if (QWindow* handle = window->windowHandle()) {
            handle->requestActivate();
        }
    }
    return window;
}

QWidget* WindowRegistry::makeWindow(const SceneDescription& description) {
    auto* window =
        new QWidget(nullptr, description.frameless ? Qt::Window | Qt::FramelessWindowHint : Qt::Window);
    // A closed scene window is made anew on the next open, as a closed scene is.
    window->setAttribute(Qt::WA_DeleteOnClose);
    // The widget window is drawn translucent. Made so before it has its native window, or the window system
    // later remakes that window (a take's start changes its level) with an alpha visual the paint buffer was
    // not made for, and nothing is drawn in it.
    if (description.id == WindowID::main) {
        window->setAttribute(Qt::WA_TranslucentBackground);
    }
    if (description.closed) {
        QObject::connect(window, &QObject::destroyed, [closed = description.closed] { closed(); });
    }
    window->setWindowTitle(QString::fromStdString(description.title));
    setWindowIdentifier(window, description.id);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    if (description.makeContent) {
        if (QWidget* content = description.makeContent()) {
            layout->addWidget(content);
        }
    }
    if (description.fixedSize) {
        window->setFixedSize(*description.fixedSize);
        QScreen* screen = QGuiApplication::primaryScreen();
        if (screen) {
            const QRect area = screen->availableGeometry();
            window->move(area.center() -
                         QPoint(description.fixedSize->width() / 2, description.fixedSize->height() / 2));
        }
    }
    return window;
}

} // namespace qv
