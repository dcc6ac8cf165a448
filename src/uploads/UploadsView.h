#pragma once

#include "platform/async/Clock.h"
#include "platform/async/Spawn.h"
#include "platform/base/ObserverToken.h"
#include "uploads/CompletedView.h"
#include "uploads/UploadViewDataSource.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QPoint>
#include <QPointer>
#include <QWidget>

namespace qv {

class APIService;
class AlertPresenter;
class CustomTabView;
class NetworkMonitor;
class SQLiteService;

/// What the uploads window needs besides its services; every member has the program's default.
struct UploadsViewOptions {
    /// The clock of the 5-second poll and of the relative times; Clock::current() when null.
    Clock* clock = nullptr;
    /// The error alert's presenter; AlertPresenter::shared() when null.
    AlertPresenter* alerts = nullptr;
    UploadsLinks links;
};

/// The content of the uploads window once its services exist: it owns the model, polls it while the window
/// is open (a full load, then the selected tab's list every 5 seconds), shows the tab bar over the selected
/// page, and the error alert while the model carries a message.
class UploadsContentView final : public QWidget {
public:
    static constexpr Clock::Duration kPollInterval = std::chrono::seconds(5);

    UploadsContentView(std::shared_ptr<SQLiteService> sqlite, std::shared_ptr<NetworkMonitor> network,
                       std::shared_ptr<APIService> api, UploadsViewOptions options = {},
                       QWidget* parent = nullptr);
    ~UploadsContentView() override;

    const std::shared_ptr<UploadViewDataSource>& dataSource() const { return dataSource_; }
    CustomTabView* tabView() const { return tabView_; }
    UploadTab selectedTab() const;
    /// Selects a tab as a click on its item does.
    void selectTab(UploadTab tab);
    bool isPolling() const { return polling_.valid() && !polling_.isDone(); }

    /// The window opened or became key: starts polling unless a poll is held.
    void windowDidOpen();
    /// The window is about to close: polling stops and the information tab is selected again.
    void windowWillClose();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void startPolling();
    void stopPolling();
    void buildTabs();
    void showError();

    std::shared_ptr<UploadViewDataSource> dataSource_;
    UploadsViewOptions options_;
    CustomTabView* tabView_ = nullptr;
    TaskHandle<void> polling_;
    QPointer<QWidget> watchedWindow_;
    std::optional<std::uint64_t> alert_;
    std::vector<ObserverToken> tokens_;
};

/// The uploads window's root: the content over the window's dark background once the three services are
/// found in the view environment, or "Services not available" in red when one is missing. The services are
/// looked up when the view first comes on screen (the window sets the environment after making the view).
class UploadsView final : public QWidget {
public:
    /// Where the "Completed" tab lies in the 700 by 525 uploads window, in points from its top-left corner.
    static constexpr QPoint kCompletedTabCentre{392, 29};

    explicit UploadsView(UploadsViewOptions options = {}, QWidget* parent = nullptr);

    /// Looks the services up now (done by the first show); safe to call again.
    void resolveServices();
    /// The content, once made.
    UploadsContentView* content() const { return content_; }

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    UploadsViewOptions options_;
    UploadsContentView* content_ = nullptr;
    bool resolved_ = false;
};

} // namespace qv
