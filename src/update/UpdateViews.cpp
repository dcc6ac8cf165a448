/*
 * Shows the update state in two places, a blocking page and a pair of menu items, and turns
 * presses into manager calls. Both views subscribe to the manager's observables, keep the tokens,
 * and reread the state in refresh() instead of using the value passed to the observer. A press
 * does not rely on the label either: it reads isReadyToInstall() again and calls installUpdate()
 * or downloadAndInstall(). The blocking page shares ownership of its manager, while the menu items
 * ask a function for it and must cope with null.
 */
#include "update/UpdateViews.h"

#include "platform/ui/IconProvider.h"
#include "update/UpdateManager.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

namespace {

/// Observers run on the main thread inside the write; the view may already be gone when a late one comes.
template <class T, class Fn> ObserverToken refreshOn(Observable<T>& value, QObject* owner, Fn refresh) {
    // The refresh functions passed in capture the view's raw `this`, so the QPointer, which turns
    // null when the QObject is destroyed, has to be tested before the call.
    return value.observe([owner = QPointer<QObject>(owner), refresh](const T&) {
        if (owner) {
            refresh();
        }
    });
}

} // namespace

// The widgets are created once here, and refresh() later changes only the texts. By the time the
// body runs the `updateManager` parameter has been moved from, so the code below must go through
// the member.
CriticalUpdateBlockingView::CriticalUpdateBlockingView(std::shared_ptr<UpdateManager> updateManager,
                                                       QWidget* parent)
    : QWidget(parent), updateManager_(std::move(updateManager)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(24);
    layout->addStretch(1);

    auto* symbol = new QLabel(this);
    QIcon icon = IconProvider::icon("light.beacon.max.fill");
    // A missing bundled icon falls back to the desktop theme's urgent-update symbol; either one is
    // then tinted orange.
    if (icon.isNull()) {
        icon = QIcon::fromTheme(QStringLiteral("software-update-urgent-symbolic"));
    }
    symbol->setPixmap(IconProvider::tinted(icon, QSize(30, 30), QColor(255, 149, 0)));
    symbol->setAlignment(Qt::AlignCenter);
    layout->addWidget(symbol);

    auto* title = new QLabel(QStringLiteral("Update Required"), this);
    QFont titleFont = title->font();
    titleFont.setPixelSize(22);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);

    message_ = new QLabel(this);
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    message_->setContentsMargins(10, 0, 10, 0);
    QPalette secondary = message_->palette();
    secondary.setColor(QPalette::WindowText, secondary.color(QPalette::PlaceholderText));
    message_->setPalette(secondary);
    layout->addWidget(message_);

    button_ = new QPushButton(this);
    QFont headline = button_->font();
    headline.setBold(true);
    button_->setFont(headline);
    button_->setDefault(true);
    // The prominent style: filled with the accent colour, at the large control size.
    headline.setPixelSize(15);
    button_->setFont(headline);
    button_->setStyleSheet(
        QStringLiteral("QPushButton { padding: 8px 20px; border: none; border-radius: 6px; "
                       "background: palette(highlight); color: palette(highlighted-text); }"));
    layout->addWidget(button_, 0, Qt::AlignHCenter);
    layout->addStretch(1);

    // The state is read at the click, so an update that became ready after the page was built is
    // installed rather than requested again.
    connect(button_, &QPushButton::clicked, this, [this] {
        if (updateManager_->isReadyToInstall().get()) {
            updateManager_->installUpdate();
        } else {
            updateManager_->downloadAndInstall();
        }
    });
    tokens_.push_back(refreshOn(updateManager_->isReadyToInstall(), this, [this] { refresh(); }));
    tokens_.push_back(refreshOn(updateManager_->criticalUpdateVersion(), this, [this] { refresh(); }));
    // Sets the first texts explicitly, so they do not depend on an observable changing.
    refresh();
}

QString CriticalUpdateBlockingView::messageText(const std::optional<std::string>& version) {
    return QStringLiteral("Quorvia v") + QString::fromStdString(version.value_or("ersion")) +
           QStringLiteral(" is ready and includes important improvements.\n\nIt'll only take a moment.");
}

void CriticalUpdateBlockingView::refresh() {
    message_->setText(messageText(updateManager_->criticalUpdateVersion().get()));
    // "&&" shows one ampersand: a single one would mark a shortcut letter.
    button_->setText(updateManager_->isReadyToInstall().get() ? QStringLiteral("Install Update")
                                                              : QStringLiteral("Download && Install"));
}

// The menu is the parent of this object and of both actions, so Qt destroys them together with it.
CheckForUpdatesView::CheckForUpdatesView(QMenu* menu,
                                         std::function<std::shared_ptr<UpdateManager>()> updateManager,
                                         std::function<std::string(Date)> dateFormatter)
    : QObject(menu), updateManager_(std::move(updateManager)), dateFormatter_(std::move(dateFormatter)) {
    button_ = menu->addAction(QString());
    dateLine_ = menu->addAction(QString());
    // The date line is information only, so it is disabled and cannot be triggered.
    dateLine_->setEnabled(false);
    connect(button_, &QAction::triggered, this, [this] { press(); });
    // With no manager at construction there is nothing to observe, and the items get their texts
    // from the refresh() below alone.
    if (auto manager = updateManager_()) {
        tokens_.push_back(refreshOn(manager->isReadyToInstall(), this, [this] { refresh(); }));
        tokens_.push_back(refreshOn(manager->isUpdateAvailable(), this, [this] { refresh(); }));
        tokens_.push_back(refreshOn(manager->lastUpdateCheckDate(), this, [this] { refresh(); }));
    }
    refresh();
}

// Ready beats available: when both are true the title is "Install Update", which matches the order
// of the tests in press().
void CheckForUpdatesView::refresh() {
    const auto manager = updateManager_();
    QString title = QStringLiteral("Check for updates");
    if (manager && manager->isReadyToInstall().get()) {
        title = QStringLiteral("Install Update");
    } else if (manager && manager->isUpdateAvailable().get()) {
        title = QStringLiteral("Get the latest update");
    }
    button_->setText(title);
    // Without a manager the item stays enabled, and press() then returns without doing anything.
    button_->setEnabled(!manager || manager->canCheckForUpdates());
    // No manager and no check so far both end as an empty optional, so the formatter is called
    // only with a real date.
    const auto date = manager ? manager->lastUpdateCheckDate().get() : std::nullopt;
    dateLine_->setText(date ? QString::fromStdString(dateFormatter_(*date)) : QStringLiteral("Checked: N/A"));
}

void CheckForUpdatesView::press() {
    const auto manager = updateManager_();
    if (!manager) {
        return;
    }
    if (manager->isReadyToInstall().get()) {
        manager->installUpdate();
    } else {
        // Reached from both "Check for updates" and "Get the latest update": the two titles lead
        // to the same call.
        manager->downloadAndInstall();
    }
}

} // namespace qv
