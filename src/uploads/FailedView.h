#pragma once

#include "core/queue/RecordingUploadSummary.h"
#include "platform/base/ObserverToken.h"

#include <memory>
#include <vector>

#include <QWidget>

namespace qv {

class UploadViewDataSource;
class UploadsListPage;

/// The failed tab: one row per recording with parts that failed for good, with "Retry" and "Delete". The two
/// buttons of a row are independent: each is disabled only while its own operation runs for the recording.
class FailedView final : public QWidget {
public:
    explicit FailedView(std::shared_ptr<UploadViewDataSource> dataSource, QWidget* parent = nullptr);
    ~FailedView() override;
    UploadsListPage* page() const { return page_; }

private:
    void redraw();
    QWidget* makeRow(const FailedRecordingSummary& summary);

    std::shared_ptr<UploadViewDataSource> dataSource_;
    UploadsListPage* page_;
    std::vector<ObserverToken> tokens_;
};

} // namespace qv
