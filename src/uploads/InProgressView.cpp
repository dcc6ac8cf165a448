/*
 * Draws the recordings still being uploaded, and supplies the list page, empty state and pill
 * button that other upload tabs build on. InProgressView subscribes to the recordings and to the
 * network flags; a change in either leads to redraw(), which builds new cards and passes them to
 * UploadsListPage::setRows(). Since cards are replaced rather than updated, a PillButton keeps no
 * progress of its own: it reads the data source's running set when created and follows it
 * afterwards. Its observer can outlast a card for a moment, so updates reach the button through a
 * guarded pointer.
 */
#include "uploads/InProgressView.h"

#include "core/foundation/NetworkMonitor.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/ui/IconProvider.h"
#include "uploads/UploadViewDataSource.h"
#include "uploads/UploadsStyle.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace qv {

using namespace uploads;

// Members are initialised in the order the class declares them, so rows_ must stay declared before
// rowsLayout_, which is constructed on it.
UploadsListPage::UploadsListPage(QWidget* emptyState, QWidget* parent)
    : QWidget(parent), stack_(new QStackedLayout(this)), empty_(emptyState), scroll_(new QScrollArea(this)),
      rows_(new QWidget), rowsLayout_(new QVBoxLayout(rows_)) {
    rowsLayout_->setContentsMargins(20, 20, 20, 20);
    rowsLayout_->setSpacing(10);
    // This stretch stays the last item for the page's lifetime. It pushes the rows to the top, and
    // setRows() counts on it being there.
    rowsLayout_->addStretch(1);
    scroll_->setWidget(rows_);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    // A thin light bar on the dark page, as the platform's overlay scroller looks.
    scroll_->setStyleSheet(
        "QScrollArea { background: transparent; }"
        "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(255, 255, 255, 90); border-radius: 4px;"
        " min-height: 24px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }");
    rows_->setAutoFillBackground(false);
    stack_->addWidget(empty_);
    stack_->addWidget(scroll_);
    stack_->setCurrentWidget(empty_);
}

// Takes over freshly made widgets: the old rows are scheduled for deletion, so a caller must not
// pass a widget that is already on the page.
void UploadsListPage::setRows(const std::vector<QWidget*>& rows) {
    // Stops at one item to spare the trailing stretch: with three old rows the count goes from 4
    // to 1, taking index 0 three times.
    while (rowsLayout_->count() > 1) {
        QLayoutItem* item = rowsLayout_->takeAt(0);
        if (QWidget* widget = item->widget()) {
            // Deletion waits for the event loop because the row may contain the button whose click
            // is still being handled. Hiding it takes it off the screen at once; deleting the
            // layout item below does not delete the widget.
            widget->deleteLater();
            widget->hide();
        }
        delete item;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Inserting at i keeps the list order and stays ahead of the stretch: two rows land at 0
        // and 1, and the stretch moves to 2. The layout also makes rows_ their parent.
        rowsLayout_->insertWidget(static_cast<int>(i), rows[i]);
    }
    stack_->setCurrentWidget(rows.empty() ? empty_ : static_cast<QWidget*>(scroll_));
}

bool UploadsListPage::showsEmptyState() const {
    return stack_->currentWidget() == empty_;
}

QWidget* makeEmptyState(const QString& emoji, const QString& message) {
    auto* state = new QWidget;
    auto* layout = new QVBoxLayout(state);
    layout->setAlignment(Qt::AlignCenter);
    layout->setSpacing(0);
    auto* icon = makeLabel(emoji, systemFont(50, QFont::Medium), white(1.0));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    layout->addSpacing(10);
    auto* text = makeLabel(message, title2Font(), white(1.0));
    text->setAlignment(Qt::AlignCenter);
    layout->addWidget(text, 0, Qt::AlignHCenter);
    return state;
}

namespace {

// The small progress indicator: a three-quarter arc.
QIcon progressIcon(const QColor& color) {
    QPixmap pixmap(24, 24);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 3, Qt::SolidLine, Qt::RoundCap));
    // Qt measures arcs in sixteenths of a degree, counter-clockwise from three o'clock. This one
    // starts at twelve o'clock and runs 270 degrees clockwise, ending at nine. The 3-pixel inset
    // leaves room for half the pen width on each side.
    painter.drawArc(QRectF(3, 3, 18, 18), 90 * 16, -270 * 16);
    return QIcon(pixmap);
}

} // namespace

PillButton::PillButton(std::string symbolName, const QString& title, QColor accent, std::string uuid,
                       Observable<std::set<std::string>>& running, Operation operation, QWidget* parent)
    : QPushButton(title, parent), symbolName_(std::move(symbolName)), accent_(accent), uuid_(std::move(uuid)),
      operation_(std::move(operation)) {
    setFont(systemFont(13));
    setIconSize(QSize(12, 12));
    setCursor(Qt::PointingHandCursor);
    // The plate is the accent at 20% opacity; HexArgb below is needed to carry that alpha into the
    // style sheet.
    QColor plate = accent_;
    plate.setAlphaF(0.2f);
    setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none; border-radius: 6px;"
                          " padding: 6px 10px; }")
                      .arg(plate.name(QColor::HexArgb), accent_.name(QColor::HexArgb)));
    connect(this, &QPushButton::clicked, this, [this] {
        if (!running_ && operation_) {
            // The operation receives its own copy of the uuid, so uuid_ is still intact for the
            // next press.
            detach(MainExecutor::get(), operation_(uuid_));
        }
    });
    // The closure posted below may run after setRows() has disposed of this button; the QPointer
    // is null by then and the update is dropped.
    QPointer<PillButton> guard(this);
    token_ = running.observe([guard, uuid = uuid_](const std::set<std::string>& marks) {
        // Membership is settled here, so the posted closure carries a plain bool and does not need
        // the `marks` reference after this call returns.
        const bool marked = marks.contains(uuid);
        MainExecutor::get().post([guard, marked] {
            if (guard) {
                guard->showRunning(marked);
            }
        });
    });
    // A button rebuilt while its operation is running has to start disabled with the arc, without
    // waiting for the next change of the set.
    showRunning(running.get().contains(uuid_));
}

void PillButton::showRunning(bool running) {
    running_ = running;
    setEnabled(!running);
    setIcon(running ? progressIcon(accent_)
                    : QIcon(IconProvider::tinted(IconProvider::icon(symbolName_), QSize(12, 12), accent_)));
}

InProgressView::InProgressView(std::shared_ptr<UploadViewDataSource> dataSource, QWidget* parent)
    : QWidget(parent), dataSource_(std::move(dataSource)),
      page_(new UploadsListPage(makeEmptyState(QString::fromUtf8("\U0001F634"), "No uploads in progress"))) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page_);
    const auto redrawLater = [this] {
        redraw();
    };
    tokens_.push_back(redrawOnChange(dataSource_->inProgressRecordings, this, redrawLater));
    if (auto monitor = dataSource_->networkMonitor()) {
        // The cards show a connection message, so they depend on these flags as well as on the
        // list. Without a monitor only the list triggers a redraw.
        for (Observable<bool>* flag :
             {&monitor->onCellular(), &monitor->onWifi(), &monitor->onEthernet(), &monitor->onOther()}) {
            tokens_.push_back(redrawOnChange(*flag, this, redrawLater));
        }
    }
    redraw();
}

InProgressView::~InProgressView() = default;

// With 3 pending, 3 in backoff and 0 uploading this is true; with 2 of the 3 in backoff, or 1
// uploading, it is false. The first test rules out a recording with nothing pending, where 0 == 0
// would otherwise match.
bool InProgressView::offersRetryDelayed(const RecordingUploadSummary& summary) {
    return summary.backoffCount >= 1 && summary.pendingCount == summary.backoffCount &&
           summary.uploadingCount == 0;
}

void InProgressView::redraw() {
    const auto monitor = dataSource_->networkMonitor();
    // No monitor counts as offline, so each card then reads "Waiting for connection".
    const bool online = monitor && monitor->hasUsableInterface();
    std::vector<QWidget*> rows;
    for (const RecordingUploadSummary& summary : dataSource_->inProgressRecordings.get()) {
        rows.push_back(makeRow(summary, online));
    }
    page_->setRows(rows);
}

QWidget* InProgressView::makeRow(const RecordingUploadSummary& summary, bool online) {
    auto* row = new Plate(white(0.03), 8);
    row->setObjectName(QString::fromStdString(summary.uuid));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 12, 12, 12);

    auto* column = new QVBoxLayout;
    column->setSpacing(8);
    column->addWidget(summary.shareId ? makeLabel(QString::fromStdString("ShareID: " + *summary.shareId),
                                                  title3Font(QFont::Medium), white(1.0))
                                      : makeLabel(QString::fromStdString("UUID: " + summary.uuid),
                                                  title3Font(QFont::Medium), white(0.7)));

    auto* counts = new QHBoxLayout;
    counts->setSpacing(12);
    const QFont small = systemFont(13);
    counts->addWidget(makeLabel(QString("%1/%2 uploaded").arg(summary.uploadedCount).arg(summary.totalCount),
                                small, green(0.8)));
    // Parts being uploaded are counted as pending here: 3 pending and 1 uploading show "4
    // pending". The delayed count below is not subtracted, so 3 pending with 3 in backoff shows
    // both "3 pending" and "3 delayed".
    if (const std::int64_t pending = summary.pendingCount + summary.uploadingCount; pending >= 1) {
        counts->addWidget(makeLabel(QString("%1 pending").arg(pending), small, orange(0.8)));
    }
    if (summary.backoffCount >= 1) {
        counts->addWidget(makeLabel(QString("%1 delayed").arg(summary.backoffCount), small, red(0.8)));
    }
    if (!online) {
        counts->addWidget(makeLabel("Waiting for connection", small, yellow(0.8)));
    }
    counts->addStretch(1);
    column->addLayout(counts);

    auto* tracks = new QHBoxLayout;
    tracks->setSpacing(16);
    struct Track {
        const char* symbol;
        const char* label;
        std::int64_t uploaded;
        std::int64_t total;
    };
    for (const Track& track :
         {Track{"tv.circle.fill", "Screen", summary.screenUploaded, summary.screenTotal},
          Track{"person.crop.circle.fill", "Camera", summary.cameraUploaded, summary.cameraTotal},
          Track{"waveform.circle.fill", "Audio", summary.audioUploaded, summary.audioTotal}}) {
        // Tracks the recording does not have are left out. Otherwise an absent camera would show
        // as "0/0", and in green, since the two numbers are equal.
        if (track.total < 1) {
            continue;
        }
        auto* entry = new QHBoxLayout;
        entry->setSpacing(4);
        entry->addWidget(makeSymbol(track.symbol, 14, white(0.5)));
        entry->addWidget(makeLabel(QString("%1:").arg(track.label), small, white(0.5)));
        entry->addWidget(makeLabel(QString("%1/%2").arg(track.uploaded).arg(track.total), small,
                                   track.uploaded == track.total ? green(0.8) : white(0.7)));
        tracks->addLayout(entry);
    }
    tracks->addStretch(1);
    column->addLayout(tracks);

    layout->addLayout(column);
    layout->addStretch(1);
    if (offersRetryDelayed(summary)) {
        // The callback shares ownership of the data source, so it does not depend on the view
        // still existing.
        auto source = dataSource_;
        layout->addWidget(new PillButton(
            "arrow.clockwise", "Retry Delayed", orange(), summary.uuid, dataSource_->retryingDelayed,
            [source](std::string uuid) { return source->retryDelayedParts(std::move(uuid)); }));
    }
    return row;
}

} // namespace qv
