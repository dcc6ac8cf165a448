/*
 * Shows a card of upload advice whose rows change with the sign-in token and the network state.
 * The constructor lays out the fixed title, divider and closing text around rowsBox_, subscribes
 * to the token and the interface flags, and draws once. On a change, redraw() gathers the current
 * state, has the static rows() turn it into a list, and rebuilds the box only if that list differs
 * from shown_. Keeping the choice of rows free of widgets lets it be called without a view.
 */
#include "uploads/InfoView.h"

#include "core/api/APIService.h"
#include "core/foundation/NetworkMonitor.h"
#include "coreui/Palette.h"
#include "uploads/UploadViewDataSource.h"
#include "uploads/UploadsStyle.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

using namespace uploads;

namespace {

constexpr const char* kReauthenticate = "Re-Authenticate to continue uploading";

// Both notices and the re-authenticate row get the warning symbol; only tips are dimmed. The
// callback is used by the re-authenticate row alone and is dropped for the other kinds.
QWidget* makeRowWidget(const InfoRow& row, std::function<void()> onReauthenticate) {
    auto* widget = new QWidget;
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    const bool tip = row.kind == InfoRow::Kind::tip;
    layout->addWidget(makeSymbol(tip ? "staroflife.circle.fill" : "exclamationmark.circle.fill", 14,
                                 tip ? white(0.5) : Palette::warning()),
                      0, Qt::AlignVCenter);
    if (row.kind == InfoRow::Kind::reauthenticate) {
        auto* button = new QPushButton(QString::fromStdString(row.text));
        button->setObjectName("reauthenticate");
        button->setFlat(true);
        button->setFont(title3Font());
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(
            QString("QPushButton { color: %1; border: none; text-align: left; padding: 0; }")
                .arg(blue().name(QColor::HexArgb)));
        // With the button as context object, the connection and the stored callback go away
        // together with the button.
        QObject::connect(button, &QPushButton::clicked, button, std::move(onReauthenticate));
        layout->addWidget(button, 1);
    } else {
        layout->addWidget(makeLabel(QString::fromStdString(row.text), title3Font(), white(1.0), true), 1);
    }
    return widget;
}

} // namespace

// validToken is kept as a reference and read on every redraw, so the observable must outlive the
// view.
InfoView::InfoView(std::shared_ptr<UploadViewDataSource> dataSource, Observable<bool>& validToken,
                   QWidget* parent)
    : QWidget(parent), dataSource_(std::move(dataSource)), validToken_(validToken), rowsBox_(new QWidget) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 20);
    auto* card = new Plate(white(0.05), 8);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(0);
    layout->addWidget(
        makeLabel("Quick tips to improve upload reliability", titleFont(QFont::Medium), white(1.0), true));
    layout->addSpacing(30);
    auto* rowsLayout = new QVBoxLayout(rowsBox_);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(0);
    layout->addWidget(rowsBox_);
    layout->addSpacing(25);
    auto* divider = new QFrame;
    divider->setFixedHeight(1);
    divider->setAutoFillBackground(true);
    QPalette palette = divider->palette();
    palette.setColor(QPalette::Window, white(0.4));
    divider->setPalette(palette);
    layout->addWidget(divider);
    layout->addSpacing(20);
    layout->addWidget(
        makeLabel("Any recordings created offline will automatically queue for upload once you're "
                  "back online. Uploads happen in the background and failed attempts will be "
                  "retried.",
                  title3Font(), white(0.5), true));
    outer->addWidget(card);
    outer->addStretch(1);

    const auto redrawLater = [this] {
        redraw();
    };
    tokens_.push_back(redrawOnChange(validToken_, this, redrawLater));
    if (auto monitor = dataSource_->networkMonitor()) {
        for (Observable<bool>* flag :
             {&monitor->onCellular(), &monitor->onWifi(), &monitor->onEthernet(), &monitor->onOther()}) {
            tokens_.push_back(redrawOnChange(*flag, this, redrawLater));
        }
    }
    redraw();
}

InfoView::~InfoView() = default;

// The order is fixed: sign-in, connection, firewall, VPN. A valid token with a usable interface
// and no "other" interface gives three tips; an invalid token without a monitor gives four rows:
// the sign-in request, the connection notice and two tips.
std::vector<InfoRow> InfoView::rows(bool validToken, bool monitorPresent, bool usableInterface,
                                    bool onOther) {
    std::vector<InfoRow> rows;
    if (!validToken) {
        rows.push_back({InfoRow::Kind::reauthenticate, kReauthenticate});
    }
    if (monitorPresent && usableInterface) {
        rows.push_back({InfoRow::Kind::tip, "A stable connection is required for uploads."});
    } else {
        rows.push_back({InfoRow::Kind::notice,
                        "You don't have a connection. A stable connection is required for uploads."});
    }
    rows.push_back({InfoRow::Kind::tip, "Using a Firewall \u2013 Allow Quorvia."});
    if (monitorPresent && onOther) {
        rows.push_back(
            {InfoRow::Kind::notice, "You are connected to a VPN \u2013 check it's not blocking uploads."});
    } else {
        rows.push_back({InfoRow::Kind::tip, "Using a VPN \u2013 check it's not blocking uploads."});
    }
    return rows;
}

void InfoView::redraw() {
    const auto monitor = dataSource_->networkMonitor();
    std::vector<InfoRow> next =
        rows(validToken_.get(), monitor != nullptr, monitor && monitor->hasUsableInterface(),
             monitor && monitor->onOther().get());
    // A flag change that leads to the same rows leaves the widgets alone. The first draw always
    // gets past this test, because shown_ starts empty and rows() returns at least three entries.
    if (next == shown_) {
        return;
    }
    shown_ = std::move(next);
    auto* layout = static_cast<QVBoxLayout*>(rowsBox_->layout());
    // Unlike the list page, this layout has no trailing stretch to spare, so it is emptied
    // completely. The spacers between rows are items without a widget, hence the check.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            // The removed row may hold the button whose click is still being handled, so its
            // destruction is left to the event loop.
            widget->deleteLater();
        }
        delete item;
    }
    // The row callbacks hold only a weak reference: they do not prolong the data source's life,
    // and a click after it has gone does nothing.
    std::weak_ptr<UploadViewDataSource> source = dataSource_;
    for (std::size_t i = 0; i < shown_.size(); ++i) {
        // Spacing goes between rows only, so the box has no extra gap above the first.
        if (i > 0) {
            layout->addSpacing(20);
        }
        layout->addWidget(makeRowWidget(shown_[i], [source] {
            // Opens the sign-in page; the row goes away by itself once the token is valid again.
            if (auto strong = source.lock()) {
                // Without an API service the click has no effect.
                if (auto api = strong->apiService()) {
                    api->openLoginPage();
                }
            }
        }));
    }
}

} // namespace qv
