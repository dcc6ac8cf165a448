/*
 * Lists the recordings with failed parts and lets the user retry or delete each one. The
 * constructor subscribes to the data source's failedRecordings and draws once; redraw() then
 * replaces the whole set of rows. The buttons call back into the data source, and a row disappears
 * only through a later change of that list, not through the click itself.
 */
#include "uploads/FailedView.h"

#include "uploads/InProgressView.h"
#include "uploads/UploadViewDataSource.h"
#include "uploads/UploadsStyle.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace qv {

using namespace uploads;

FailedView::FailedView(std::shared_ptr<UploadViewDataSource> dataSource, QWidget* parent)
    : QWidget(parent), dataSource_(std::move(dataSource)),
      page_(new UploadsListPage(makeEmptyState(QString::fromUtf8("\U0001F60E"), "No failed uploads"))) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page_);
    // page_ has to be set before the subscription and the first draw, because redraw() writes to
    // it.
    tokens_.push_back(redrawOnChange(dataSource_->failedRecordings, this, [this] { redraw(); }));
    redraw();
}

FailedView::~FailedView() = default;

void FailedView::redraw() {
    std::vector<QWidget*> rows;
    for (const FailedRecordingSummary& summary : dataSource_->failedRecordings.get()) {
        // A row starts without a parent; setRows() inserts it into the page's layout, which gives
        // it one.
        rows.push_back(makeRow(summary));
    }
    page_->setRows(rows);
}

QWidget* FailedView::makeRow(const FailedRecordingSummary& summary) {
    auto* row = new Plate(white(0.03), 8);
    row->setObjectName(QString::fromStdString(summary.uuid));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 12, 12, 12);
    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    // A recording without a share id is titled by its uuid, in a dimmer white.
    column->addWidget(
        summary.shareId
            ? makeLabel(QString::fromStdString(*summary.shareId), title3Font(QFont::Medium), white(1.0))
            : makeLabel(QString::fromStdString(summary.uuid), title3Font(QFont::Medium), white(0.7)));
    column->addWidget(
        makeLabel(QString("%1 of %2 parts failed").arg(summary.failedCount).arg(summary.totalCount),
                  subheadlineFont(), red(0.8)));
    layout->addLayout(column);
    layout->addStretch(1);
    // Both callbacks hold this shared copy, so the data source lives at least as long as the
    // buttons do, even if the view lets go of it first.
    auto source = dataSource_;
    auto* retry =
        new PillButton("arrow.clockwise", "Retry", blue(), summary.uuid, dataSource_->retryingRecordings,
                       [source](std::string uuid) { return source->retryRecording(std::move(uuid)); });
    retry->setObjectName("retry");
    auto* remove =
        new PillButton("trash", "Delete", red(), summary.uuid, dataSource_->deletingRecordings,
                       [source](std::string uuid) { return source->deleteRecording(std::move(uuid)); });
    remove->setObjectName("delete");
    layout->addWidget(retry);
    layout->addWidget(remove);
    return row;
}

} // namespace qv
