#pragma once

#include "core/queue/RecordingUploadSummary.h"
#include "platform/async/Task.h"
#include "platform/base/Observable.h"
#include "platform/base/ObserverToken.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QPushButton>
#include <QWidget>

class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace qv {

class UploadViewDataSource;

/// The body of a list tab: the empty state while the list is empty, otherwise a scroll view of one row per
/// element. Rows are rebuilt from the list each time it changes (at most 100 rows).
class UploadsListPage final : public QWidget {
public:
    /// `emptyState` shows while the list is empty; the page takes ownership.
    explicit UploadsListPage(QWidget* emptyState, QWidget* parent = nullptr);
    /// Replaces the rows; none shows the empty state.
    void setRows(const std::vector<QWidget*>& rows);
    bool showsEmptyState() const;
    QWidget* rowsContainer() const { return rows_; }

private:
    QStackedLayout* stack_;
    QWidget* empty_;
    QScrollArea* scroll_;
    QWidget* rows_;
    QVBoxLayout* rowsLayout_;
};

/// The empty state: an emoji, a 10-pixel gap and the message, centred; callers may add children below.
QWidget* makeEmptyState(const QString& emoji, const QString& message);

/// A small button of one recording and one data-source operation: a symbol and a title over a plate of its
/// accent colour. While the recording's uuid is in the running set it shows a progress arc in place of the
/// symbol and cannot be pressed. A press runs the operation as a task on the main executor.
class PillButton final : public QPushButton {
public:
    using Operation = std::function<Task<void>(std::string uuid)>;

    PillButton(std::string symbolName, const QString& title, QColor accent, std::string uuid,
               Observable<std::set<std::string>>& running, Operation operation, QWidget* parent = nullptr);
    bool isRunning() const { return running_; }

private:
    void showRunning(bool running);

    std::string symbolName_;
    QColor accent_;
    std::string uuid_;
    Operation operation_;
    bool running_ = false;
    ObserverToken token_;
};

/// The in-progress tab: one card per recording with parts pending or uploading.
class InProgressView final : public QWidget {
public:
    explicit InProgressView(std::shared_ptr<UploadViewDataSource> dataSource, QWidget* parent = nullptr);
    ~InProgressView() override;
    UploadsListPage* page() const { return page_; }

    /// Whether a row offers "Retry Delayed": every pending part delayed and none uploading.
    static bool offersRetryDelayed(const RecordingUploadSummary& summary);

private:
    void redraw();
    QWidget* makeRow(const RecordingUploadSummary& summary, bool online);

    std::shared_ptr<UploadViewDataSource> dataSource_;
    UploadsListPage* page_;
    std::vector<ObserverToken> tokens_;
};

} // namespace qv
