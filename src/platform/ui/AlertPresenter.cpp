#include "platform/ui/AlertPresenter.h"

#include "platform/ui/WindowLayer.h"

#include "platform/async/Cancellation.h"
#include "platform/async/Continuation.h"
#include "platform/async/MainExecutor.h"
#include "platform/base/Bundle.h"
#include "platform/desktop/PointerGrab.h"

#include <atomic>

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace qv {
namespace {

std::atomic<AlertPresenter*> installed{nullptr};

QMessageBox::Icon iconOf(Alert::Style style) {
    switch (style) {
    case Alert::Style::critical:
        return QMessageBox::Critical;
    case Alert::Style::informational:
        return QMessageBox::Information;
    case Alert::Style::warning:
        break;
    }
    return QMessageBox::Warning;
}

// The id of an alert on its box, so dismiss() finds it.
constexpr const char* kOwnBoxProperty = "qvAlert";

// Whether one of the program's windows placed above every managed window (the selection overlays and their
// hints, the popup menus) is on screen: no managed window, an alert included, can stand above those.
bool overlaysShown() {
    for (QWidget* window : applicationWindows()) {
        if (window->isVisible() && windowLevel(window) >= WindowLevel::screenSaver) {
            return true;
        }
    }
    return false;
}

// Lets the pointer go for as long as its alert lives: a grab (the picker's) would take every click, and the
// person could not press the alert's buttons.
class PointerGrabPause final : public QObject {
public:
    explicit PointerGrabPause(QObject* alert) : QObject(alert) {}

private:
    PointerGrab::Pause pause_;
};

// The program's name as people know it (the bundle's), not the executable's, which the window system shows
// for a window without a title.
QString programName() {
    const std::optional<std::string> name = Bundle::main()->infoString("CFBundleName");
    return name ? QString::fromStdString(*name) : QCoreApplication::applicationName();
}

} // namespace

AlertPresenter& AlertPresenter::shared() {
    static QtAlertPresenter qtPresenter;
    AlertPresenter* presenter = installed.load(std::memory_order_acquire);
    return presenter ? *presenter : qtPresenter;
}

void AlertPresenter::setShared(AlertPresenter* presenter) {
    installed.store(presenter, std::memory_order_release);
}

Task<int> AlertPresenter::ask(Alert alert, QWidget* sheetParent) {
    // The alert answers once; a cancellation closes the open alerts, which answers 0 through the same path.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto id = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto registration = currentCancellationToken().onCancel([this, cancelled, id] {
        cancelled->store(true);
        // Alerts live on the main thread; the cancellation may come from anywhere.
        MainExecutor::post([this, id] { dismiss(id->load()); });
    });
    auto start = [&](Continuation<int> continuation) {
        id->store(
            present(alert, sheetParent, [continuation](int response) { continuation.resume(response); }));
    };
    int response = co_await withContinuation<int>(start, "AlertPresenter.ask");
    co_return cancelled->load() ? kAlertCancelledReturn : response;
}

std::uint64_t QtAlertPresenter::present(const Alert& alert, QWidget* sheetParent, Completion done) {
    const std::uint64_t id = nextId_++;
    // A sheet needs its window on screen: on a hidden one (the widget window while the user picks what to
    // record) it is modal to the application instead, centred on the screen, clear of the program's windows.
    if (sheetParent && !sheetParent->isVisible()) {
        sheetParent = nullptr;
    }
    // Over the program's overlays the alert is placed by the program too, above them all, centred on the
    // screen and modal to the application: a sheet would stand with its window, under the overlays.
    const bool aboveOverlays = overlaysShown();
    if (aboveOverlays) {
        sheetParent = nullptr;
    }
    auto* box = new QMessageBox(iconOf(alert.style), programName(), QString::fromStdString(alert.messageText),
                                QMessageBox::NoButton, sheetParent);
    box->setProperty(kOwnBoxProperty, QVariant::fromValue<quint64>(id));
    box->setInformativeText(QString::fromStdString(alert.informativeText));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(sheetParent ? Qt::WindowModal : Qt::ApplicationModal);
    // A sheet on a window kept above others (the widget window) shares its level, or it would open under it.
    if (sheetParent && windowLevel(sheetParent->window()) >= WindowLevel::floating) {
        setWindowLevel(box, windowLevel(sheetParent->window()));
    }
    if (aboveOverlays) {
        setWindowLevel(box, WindowLevel::alert);
        new PointerGrabPause(box);
    }
    std::vector<QAbstractButton*> buttons;
    const std::vector<std::string> titles =
        alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        buttons.push_back(box->addButton(QString::fromStdString(titles[i]),
                                         i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    }
    box->setDefaultButton(static_cast<QPushButton*>(buttons.front()));
    auto answered = std::make_shared<bool>(false);
    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [buttons, done, answered](QAbstractButton* clicked) {
                         for (std::size_t i = 0; i < buttons.size(); ++i) {
                             if (buttons[i] == clicked && !*answered) {
                                 *answered = true;
                                 done(kAlertFirstButtonReturn + static_cast<int>(i));
                             }
                         }
                     });
    QObject::connect(box, &QObject::destroyed, [done, answered] {
        if (!*answered) {
            *answered = true;
            done(kAlertCancelledReturn);
        }
    });
    box->open();
    if (aboveOverlays) {
        // No window manager hands it the keys: it takes them, so Return and Escape answer it.
        makeKeyAndOrderFront(box);
    } else if (sheetParent) {
        orderFront(box);
    }
    return id;
}

void QtAlertPresenter::dismiss(std::uint64_t id) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (id != 0 && widget->property(kOwnBoxProperty).value<quint64>() == id) {
            widget->close();
        }
    }
}

void ScriptedAlertPresenter::script(std::string buttonTitle) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(buttonTitle));
}

int ScriptedAlertPresenter::responseFor(const Alert& alert, const std::string& title) {
    const std::vector<std::string> titles =
        alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        if (titles[i] == title) {
            return kAlertFirstButtonReturn + static_cast<int>(i);
        }
    }
    return kAlertCancelledReturn;
}

std::uint64_t ScriptedAlertPresenter::present(const Alert& alert, QWidget* sheetParent, Completion done) {
    std::optional<std::string> scripted;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        shown_.push_back({alert, sheetParent});
        if (!script_.empty()) {
            scripted = script_.front();
            script_.pop_front();
        } else {
            open_.push_back({id, alert, std::move(done)});
            return id;
        }
    }
    done(responseFor(alert, *scripted));
    return id;
}

bool ScriptedAlertPresenter::answer(const std::string& buttonTitle) {
    std::optional<Open> entry;
    {
        std::lock_guard lock(mutex_);
        if (open_.empty()) {
            return false;
        }
        entry = std::move(open_.front());
        open_.pop_front();
    }
    entry->done(responseFor(entry->alert, buttonTitle));
    return true;
}

void ScriptedAlertPresenter::dismiss(std::uint64_t id) {
    std::optional<Open> entry;
    {
        std::lock_guard lock(mutex_);
        for (auto it = open_.begin(); it != open_.end(); ++it) {
            if (it->id == id) {
                entry = std::move(*it);
                open_.erase(it);
                break;
            }
        }
    }
    if (entry) {
        entry->done(kAlertCancelledReturn);
    }
}

std::vector<ScriptedAlertPresenter::Shown> ScriptedAlertPresenter::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

std::size_t ScriptedAlertPresenter::openCount() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

} // namespace qv
