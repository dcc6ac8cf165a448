/*
 * Runs the uploads window: UploadsView looks up the services on its first show and places
 * UploadsContentView, which owns the model, the tabs, the poll and the error alert. Showing the
 * content starts the poll, activating the window starts one if none is held, and closing the
 * window ends it and rebuilds the tabs. The poll only fills the model; a changed error message
 * comes back as a showError call posted to the main executor. The number in alert_ ties an alert
 * to its answer, so a replaced alert cannot clear the newer message.
 */
#include "uploads/UploadsView.h"

#include "core/api/APIService.h"
#include "core/foundation/NetworkMonitor.h"
#include "core/queue/SQLiteService.h"
#include "coreui/CustomTabView.h"
#include "coreui/Environment.h"
#include "platform/async/Cancellation.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/Sleep.h"
#include "platform/ui/AlertPresenter.h"
#include "uploads/FailedView.h"
#include "uploads/InProgressView.h"
#include "uploads/InfoView.h"
#include "uploads/UploadsStyle.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <utility>

namespace qv {

namespace {

// The window's dark background, standing in for the platform's thick material.
const QColor kBackground(0x26, 0x26, 0x28);

void useDarkScheme(QWidget* view) {
    QPalette palette = view->palette();
    palette.setColor(QPalette::Window, kBackground);
    palette.setColor(QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Text, Qt::white);
    palette.setColor(QPalette::ButtonText, Qt::white);
    view->setPalette(palette);
}

// Polling: a full load, then the selected tab's list every 5 seconds until cancelled. The model is held
// strongly; the view only weakly, as it may close while a load runs.
Task<void> poll(std::shared_ptr<UploadViewDataSource> model, QPointer<UploadsContentView> view,
                Clock* clock) {
    // The loads swallow both cancellation and query failures, so a failed load does not end the
    // poll and the loop has to ask isCancelled() itself.
    co_await model->loadAll();
    while (!isCancelled()) {
        // A closed view counts as the information tab, for which loadTab returns without a query.
        const UploadTab tab = view ? view->selectedTab() : UploadTab::information;
        co_await model->loadTab(tab);
        try {
            // The wait starts after the load has ended, so rounds lie 5 seconds plus the load's
            // duration apart.
            co_await sleepFor(clock ? *clock : Clock::current(), UploadsContentView::kPollInterval);
        } catch (const CancellationError&) {
            co_return;
        }
    }
}

// A page that fills the room its tab view gives it: the tab view centres each page at its preferred size, and
// a list page prefers all of it.
class FillingPage final : public QWidget {
public:
    explicit FillingPage(QWidget* page) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(page);
    }
    QSize sizeHint() const override {
        return parentWidget() ? parentWidget()->size().expandedTo(minimumSizeHint()) : QWidget::sizeHint();
    }
};

} // namespace

UploadsContentView::UploadsContentView(std::shared_ptr<SQLiteService> sqlite,
                                       std::shared_ptr<NetworkMonitor> network,
                                       std::shared_ptr<APIService> api, UploadsViewOptions options,
                                       QWidget* parent)
    : QWidget(parent), dataSource_(UploadViewDataSource::create(options.clock)),
      options_(std::move(options)) {
    dataSource_->setServices(sqlite, network, api);
    // The layout must exist before buildTabs(), which adds the tab view to layout().
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    buildTabs();
    tokens_.push_back(uploads::redrawOnChange(dataSource_->errorMessage, this, [this] { showError(); }));
}

UploadsContentView::~UploadsContentView() {
    stopPolling();
    // alert_ is emptied before the dismissal, so an answer that arrives during it matches nothing
    // and leaves the message alone.
    if (const std::optional<std::uint64_t> open = std::exchange(alert_, std::nullopt)) {
        AlertPresenter& presenter = options_.alerts ? *options_.alerts : AlertPresenter::shared();
        presenter.dismiss(*open);
    }
}

void UploadsContentView::buildTabs() {
    if (tabView_) {
        // This can run while the window's close event is being filtered, so the old tab view is
        // hidden now and deleted once control is back in the event loop.
        tabView_->hide();
        tabView_->deleteLater();
    }
    std::vector<CustomTabView::Tab> tabs;
    // The order matters: a tab's position in the vector has to equal its raw value, because
    // selectedTab() and selectTab() convert between the two directly.
    for (UploadTab tab : kUploadTabs) {
        QWidget* page = nullptr;
        switch (tab) {
        case UploadTab::information:
            page = new InfoView(dataSource_, APIService::TokenState::shared().validToken);
            break;
        case UploadTab::inProgress:
            page = new InProgressView(dataSource_);
            break;
        case UploadTab::completed:
            page = new CompletedView(dataSource_, options_.links);
            break;
        case UploadTab::failed:
            page = new FailedView(dataSource_);
            break;
        }
        // The tab view keeps 10 points from the window's sides; the page takes the rest.
        tabs.push_back({std::string(title(tab)), std::string(symbolName(tab)), new FillingPage(page)});
    }
    tabView_ = new CustomTabView(std::move(tabs));
    layout()->addWidget(tabView_);
}

UploadTab UploadsContentView::selectedTab() const {
    return uploadTab(tabView_->selection()).value_or(UploadTab::information);
}

void UploadsContentView::selectTab(UploadTab tab) {
    QWidget* item = tabView_->item(static_cast<int>(tab));
    const QPointF centre = QRectF(item->rect()).center();
    QMouseEvent release(QEvent::MouseButtonRelease, centre, item->mapToGlobal(centre), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(item, &release);
}

void UploadsContentView::startPolling() {
    polling_ =
        spawn(MainExecutor::get(), poll(dataSource_, QPointer<UploadsContentView>(this), options_.clock));
}

void UploadsContentView::stopPolling() {
    if (polling_.valid()) {
        // The cancel comes before the handle is dropped; the emptied handle is what lets
        // windowDidOpen() start a new poll.
        polling_.cancel();
    }
    polling_ = {};
}

void UploadsContentView::windowDidOpen() {
    if (!polling_.valid()) {
        startPolling();
    }
}

void UploadsContentView::windowWillClose() {
    stopPolling();
    // A new tab view starts on the information tab.
    buildTabs();
}

void UploadsContentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Each show replaces the poll, so it begins with a full load instead of waiting out the
    // current 5 seconds.
    stopPolling();
    startPolling();
    // The view may have moved to another window since the last show. The filter follows it, and
    // watchedWindow_ turns null by itself if the old window was destroyed.
    if (QWidget* window = this->window(); window != watchedWindow_) {
        if (watchedWindow_) {
            watchedWindow_->removeEventFilter(this);
        }
        watchedWindow_ = window;
        window->installEventFilter(this);
    }
}

bool UploadsContentView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_) {
        if (event->type() == QEvent::WindowActivate) {
            windowDidOpen();
        } else if (event->type() == QEvent::Close) {
            windowWillClose();
        }
    }
    // Nothing is consumed: the base returns false, and the event goes on to the window.
    return QWidget::eventFilter(watched, event);
}

void UploadsContentView::showError() {
    AlertPresenter& presenter = options_.alerts ? *options_.alerts : AlertPresenter::shared();
    if (alert_) {
        // With alert 7 open and a newer message set, alert_ is emptied before 7 is dismissed, so
        // an answer from 7 finds no match and the newer message stays to be shown below.
        const std::uint64_t open = *alert_;
        alert_.reset();
        presenter.dismiss(open);
    }
    const std::optional<std::string> message = dataSource_->errorMessage.get();
    if (!message) {
        return;
    }
    Alert alert;
    alert.messageText = "Error";
    alert.informativeText = *message;
    alert.buttons = {"OK"};
    QPointer<UploadsContentView> guard(this);
    // The number is known only when present() returns, yet the answer may come before that. Then
    // *id is still empty, the callback clears the message, and `answered` keeps the finished alert
    // out of alert_.
    auto id = std::make_shared<std::optional<std::uint64_t>>();
    auto answered = std::make_shared<bool>(false);
    const std::uint64_t shown =
        presenter.present(alert, window(), [guard, model = std::weak_ptr(dataSource_), id, answered](int) {
            *answered = true;
            // OK and every other dismissal clear the message; an alert replaced by a newer one leaves it.
            if (guard && (!*id || guard->alert_ == *id)) {
                guard->alert_.reset();
                if (auto strong = model.lock()) {
                    // This change posts showError() once more, which finds no alert and no message
                    // and returns.
                    strong->errorMessage.set(std::nullopt);
                }
            }
        });
    *id = shown;
    if (!*answered) {
        alert_ = shown;
    }
}

UploadsView::UploadsView(UploadsViewOptions options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)) {
    setObjectName("uploads");
    useDarkScheme(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

void UploadsView::resolveServices() {
    if (resolved_) {
        return;
    }
    // Set before the lookup, so one attempt is final: if a service is missing, the label stays and
    // content() remains null.
    resolved_ = true;
    auto sqlite = environment<SQLiteServiceKey>(this);
    auto network = environment<NetworkMonitorKey>(this);
    auto api = environment<APIServiceKey>(this);
    if (!sqlite || !network || !api) {
        auto* label = uploads::makeLabel("Services not available", font(), uploads::red());
        label->setObjectName("servicesNotAvailable");
        label->setAlignment(Qt::AlignCenter);
        layout()->addWidget(label);
        return;
    }
    content_ = new UploadsContentView(std::move(sqlite), std::move(network), std::move(api), options_);
    layout()->addWidget(content_);
}

void UploadsView::showEvent(QShowEvent* event) {
    resolveServices();
    QWidget::showEvent(event);
}

void UploadsView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // A QWidget subclass placed inside another widget does not fill itself with its palette's
    // Window colour by default, so the fill is done here.
    painter.fillRect(rect(), kBackground);
}

} // namespace qv
