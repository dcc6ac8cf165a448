/*
 * Shows the finished uploads as a list of rows and opens the web pages they link to. The
 * constructor builds the page with its empty state, subscribes to the data source's
 * completedUploads and draws once; from then on redraw() makes a fresh row per upload and hands
 * the set to the page. Clicks go through UploadsLinks in two steps: one method builds an optional
 * address, then open() passes it to the browser opener or declines if there is none.
 */
#include "uploads/CompletedView.h"

#include "core/foundation/Globals.h"
#include "core/foundation/WebsiteURL.h"
#include "platform/base/Bundle.h"
#include "platform/desktop/URLOpener.h"
#include "platform/ui/IconProvider.h"
#include "uploads/InProgressView.h"
#include "uploads/UploadViewDataSource.h"
#include "uploads/UploadsStyle.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

using namespace uploads;

std::optional<std::string> UploadsLinks::shareLink(const std::string& shareId) const {
    // A set developmentBuild wins in either direction, so false selects the release base even in a
    // development build. isDevelopmentBuild() runs in both cases, since value_or() takes an
    // evaluated argument.
    const bool development = developmentBuild.value_or(isDevelopmentBuild());
    return WebsiteURL::page(development ? kDevelopmentShareBase : kReleaseShareBase, {shareId});
}

std::optional<std::string> UploadsLinks::dashboardLink() const {
    return WebsiteURL::page(websiteEndpoint ? websiteEndpoint() : Globals::websiteEndpoint(), {"workspaces"});
}

// Takes the optional just as the link methods return it, so callers need no check of their own:
// without an address it returns false before an opener is chosen.
bool UploadsLinks::open(const std::optional<std::string>& url) const {
    if (!url) {
        return false;
    }
    return (opener ? *opener : URLOpener::shared()).open(*url);
}

namespace {

// The share id of a completed row: blue, underlined, opening the share page on a click.
class ShareIdLabel final : public QLabel {
public:
    ShareIdLabel(const std::string& shareId, std::function<void()> onClick)
        : QLabel(QString::fromStdString(shareId)), onClick_(std::move(onClick)) {
        QFont font = title3Font();
        font.setUnderline(true);
        setFont(font);
        // QLabel would otherwise guess the format from the content, and an id that resembles
        // markup would be rendered instead of shown literally.
        setTextFormat(Qt::PlainText);
        QPalette palette = this->palette();
        palette.setColor(QPalette::WindowText, blue());
        setPalette(palette);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        // Only a left release inside the label counts, so a press that is dragged off and let go
        // elsewhere opens nothing.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
            onClick_();
        }
    }

private:
    std::function<void()> onClick_;
};

QLabel* markdownLabel(const QString& markdown, const QFont& font, const QColor& color) {
    QLabel* label = makeLabel(markdown, font, color);
    label->setTextFormat(Qt::MarkdownText);
    return label;
}

} // namespace

CompletedView::CompletedView(std::shared_ptr<UploadViewDataSource> dataSource, UploadsLinks links,
                             QWidget* parent)
    : QWidget(parent), dataSource_(std::move(dataSource)), links_(std::move(links)) {
    QWidget* empty = makeEmptyState(QString::fromUtf8("\U0001F928"), "No recently completed uploads.");
    auto* dashboard = new QPushButton("Open Dashboard");
    dashboard->setObjectName("openDashboard");
    dashboard->setFont(systemFont(15, QFont::Medium));
    dashboard->setIcon(
        QIcon(IconProvider::tinted(IconProvider::icon("square.grid.2x2"), QSize(14, 14), blue())));
    dashboard->setIconSize(QSize(14, 14));
    dashboard->setStyleSheet(
        QString("QPushButton { background: %1; color: %2; border: none; border-radius: 8px;"
                " padding: 10px 16px; }")
            .arg(blue(0.2).name(QColor::HexArgb), blue().name(QColor::HexArgb)));
    dashboard->setCursor(Qt::PointingHandCursor);
    connect(dashboard, &QPushButton::clicked, this, [this] { links_.open(links_.dashboardLink()); });
    // The cast relies on makeEmptyState() installing a QVBoxLayout; another layout type there
    // would make it undefined behaviour.
    auto* emptyLayout = static_cast<QVBoxLayout*>(empty->layout());
    emptyLayout->addSpacing(20);
    emptyLayout->addWidget(dashboard, 0, Qt::AlignHCenter);
    page_ = new UploadsListPage(empty);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page_);
    tokens_.push_back(redrawOnChange(dataSource_->completedUploads, this, [this] { redraw(); }));
    redraw();
}

CompletedView::~CompletedView() = default;

void CompletedView::redraw() {
    std::vector<QWidget*> rows;
    for (const Upload& upload : dataSource_->completedUploads.get()) {
        rows.push_back(makeRow(upload));
    }
    page_->setRows(rows);
}

QWidget* CompletedView::makeRow(const Upload& upload) {
    auto* row = new Plate(white(0.02), 0);
    row->setObjectName(QString::fromStdString(upload.uuid));
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(0);
    if (upload.shareId) {
        auto* line = new QHBoxLayout;
        line->setSpacing(6);
        line->addWidget(markdownLabel("**ShareId:**", title3Font(), white(1.0)));
        // The callback owns copies of the links and the id, because `upload` is only borrowed for
        // this call. The copied links still hold the same opener pointer, so a non-null opener
        // must outlive the row.
        auto* id = new ShareIdLabel(*upload.shareId, [links = links_, shareId = *upload.shareId] {
            links.open(links.shareLink(shareId));
        });
        id->setObjectName("shareId");
        line->addWidget(id);
        line->addStretch(1);
        column->addLayout(line);
    }
    column->addSpacing(5);
    // The age is worked out as the row is built, so its text moves on only at the next redraw.
    column->addWidget(
        markdownLabel(QString("**Created:** %1")
                          .arg(QString::fromStdString(dataSource_->relativeDateString(upload.createdAt))),
                      title3Font(), white(0.5)));
    return row;
}

} // namespace qv
