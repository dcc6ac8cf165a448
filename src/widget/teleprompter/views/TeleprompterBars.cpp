/*
 * Builds the teleprompter's two control strips, one with transport, speed, text size and options
 * and one that shows and steps through script sections, plus the small buttons, dividers and
 * labels they share. Clicks write only to the shared model; the strips observe its properties and
 * redraw themselves in refresh(), so a change made elsewhere shows up the same way. The controls
 * bar places its children by hand, because it switches between one row and two by width, and
 * refresh() therefore ends in a layout pass. Child widgets must exist before the first refresh(),
 * which uses them without checks. Colours come from the palette, so palette changes also restyle
 * the contents.
 */
#include "widget/teleprompter/views/TeleprompterBars.h"

#include "coreui/Palette.h"
#include "widget/teleprompter/views/TeleprompterLook.h"
#include "widget/views/ClickThroughBackdrop.h"

#include <QActionGroup>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

constexpr int kSpacing = 6;
constexpr int kRowHeight = 24;
// Least width of the flexible space, which the row lists below write as a null pointer.
constexpr int kFlexibleMinimum = 4;
// The limits bound both the clamping in the click handlers and the enabled state of the text size
// buttons; refresh() writes the speed limits out as its own numbers, so change both together.
constexpr double kMinimumSpeed = 1;
constexpr double kMaximumSpeed = 10;
constexpr double kMinimumFontSize = 18;
constexpr double kMaximumFontSize = 56;

QString alignmentTitle(TeleprompterTextAlignment alignment) {
    switch (alignment) {
    case TeleprompterTextAlignment::center:
        return QStringLiteral("Align Centre");
    case TeleprompterTextAlignment::trailing:
        return QStringLiteral("Align Right");
    default:
        return QStringLiteral("Align Left");
    }
}

const char* alignmentSymbol(TeleprompterTextAlignment alignment) {
    switch (alignment) {
    case TeleprompterTextAlignment::center:
        return "text.aligncenter";
    case TeleprompterTextAlignment::trailing:
        return "text.alignright";
    default:
        return "text.alignleft";
    }
}

QString modeTitle(TeleprompterScrollEngine::Mode mode) {
    return mode == TeleprompterScrollEngine::Mode::constant ? QStringLiteral("Constant")
                                                            : QStringLiteral("Variable");
}

// The grapheme clusters of `text`.
std::vector<QStringView> characters(const QString& text) {
    // The views point into `text`, so the caller must keep that string alive and unchanged while
    // it uses the result.
    std::vector<QStringView> result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    // The finder returns -1 once it is past the end, which stops the loop; empty text gives an
    // empty result.
    for (qsizetype next = finder.toNextBoundary(); next > 0; next = finder.toNextBoundary()) {
        result.push_back(QStringView(text).mid(start, next - start));
        start = next;
    }
    return result;
}

// The colour is not set here: each label needs a paintSecondary() call, repeated whenever the
// palette changes.
QLabel* secondaryLabel(QWidget* parent, double points, QFont::Weight weight) {
    auto* label = new QLabel(parent);
    label->setFont(TeleprompterLook::font(points, weight, true));
    // Section titles come from the user's script, so anything in them that looks like markup must
    // show as typed.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(false);
    return label;
}

void paintSecondary(QLabel* label) {
    QPalette palette = label->palette();
    // The colour is derived from the parent's palette because the label's own WindowText already
    // holds the result of the previous call. The label must therefore have a parent.
    palette.setColor(QPalette::WindowText, TeleprompterLook::secondary(label->parentWidget()->palette()));
    label->setPalette(palette);
}

// The speed readout: a gauge and the speed step, in the secondary colour.
class SpeedReadout final : public QWidget {
public:
    explicit SpeedReadout(QWidget* parent) : QWidget(parent) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(3);
        gauge_ = new QLabel(this);
        gauge_->setFixedSize(10, 10);
        value_ = secondaryLabel(this, 11, QFont::DemiBold);
        // Equal stretches at both ends keep the gauge and number centred when the readout is wider
        // than its contents.
        row->addStretch(1);
        row->addWidget(gauge_, 0, Qt::AlignVCenter);
        row->addWidget(value_, 0, Qt::AlignVCenter);
        row->addStretch(1);
        // The bar's row measurement takes the larger of size hint and minimum size, so this 30
        // counts there too.
        setMinimumWidth(30);
        setToolTip(QStringLiteral("Scroll speed"));
    }
    QLabel* value() const { return value_; }
    // A palette reaches the bar before its children: the readout repaints once it has its own.
    void changeEvent(QEvent* event) override {
        QWidget::changeEvent(event);
        if (event->type() == QEvent::PaletteChange) {
            restyle();
        }
    }
    void restyle() {
        // The pixmap has its colour baked in, so a palette change needs a new one rather than just
        // a repaint.
        gauge_->setPixmap(
            TeleprompterLook::symbol("gauge.with.needle", 10, TeleprompterLook::secondary(palette())));
        paintSecondary(value_);
    }

private:
    QLabel* gauge_;
    QLabel* value_;
};

} // namespace

// ---- BarButton ----

BarButton::BarButton(std::string symbol, const QString& help, bool prominent, std::function<void()> action,
                     QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)), prominent_(prominent) {
    setToolTip(help);
    // A click on the bar must not take keyboard focus away from whatever holds it.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::ArrowCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // An empty action is allowed; the button then only emits clicked().
    if (action) {
        connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
    }
}

void BarButton::setSymbol(std::string symbol) {
    // refresh() sets the symbol on every model change, so an unchanged one is skipped to avoid a
    // needless repaint.
    if (symbol != symbol_) {
        symbol_ = std::move(symbol);
        update();
    }
}

QSize BarButton::sizeHint() const {
    // The bars size their buttons from this hint, so a change here also moves the width at which
    // the controls bar breaks into two rows.
    return prominent_ ? QSize(30, kRowHeight) : QSize(26, kRowHeight);
}

void BarButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(opacity());
    // Half a pixel is taken off each edge so that the antialiased plate stays inside the widget.
    const QRectF plate = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = Qt::transparent;
    // A prominent button keeps its red plate in every state; the others get a faint plate only
    // while hovered and enabled, and otherwise the transparent fill skips the drawing below.
    if (prominent_) {
        fill = Palette::customRed();
    } else if (hovered_ && isEnabled()) {
        fill = TeleprompterLook::primary(palette(), 0.12);
    }
    if (fill.alpha() > 0) {
        QPainterPath path;
        path.addRoundedRect(plate, 7, 7);
        painter.fillPath(path, fill);
    }
    const int side = prominent_ ? 12 : 11;
    const QColor ink = prominent_ ? QColor(Qt::white) : TeleprompterLook::primary(palette());
    const QPixmap icon = TeleprompterLook::symbol(symbol_, side, ink);
    if (!icon.isNull()) {
        // The pixmap's size is in device pixels, so it is divided by the ratio before centring.
        // For example, 24 pixels at ratio 2 are 12 logical points, which in a 30 x 24 button start
        // at x = 9, y = 6.
        const QSizeF logical = QSizeF(icon.size()) / icon.devicePixelRatio();
        painter.drawPixmap(QPointF((width() - logical.width()) / 2, (height() - logical.height()) / 2), icon);
    }
}

void BarButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    hovered_ = true;
    update();
}

void BarButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    hovered_ = false;
    update();
}

// ---- BarDivider ----

BarDivider::BarDivider(QWidget* parent) : QWidget(parent) {
    setFixedSize(1 + 2 + 2, 14);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void BarDivider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(QRectF(2, 0, 1, 14), TeleprompterLook::primary(palette(), 0.15));
}

// ---- Texts ----

QString formatReadTime(double seconds) {
    // NaN, infinity and negative times all read as "0:00".
    if (!std::isfinite(seconds) || seconds < 0) {
        seconds = 0;
    }
    // The cap comes before the conversion, since casting a double outside the range of long long
    // is undefined. Seconds are rounded first, so 89.6 becomes 90 and reads "1:30"; there is no
    // hours field, so 3725 reads "62:05".
    const auto total = static_cast<long long>(std::round(std::min(seconds, 9.0e15)));
    const long long minutes = total / 60;
    return QString::asprintf("%lld:%02lld", minutes, total - 60 * minutes);
}

QString shortenedSectionTitle(const QString& title) {
    // Length is counted in grapheme clusters, so an emoji or an accented letter counts as one and
    // is never cut in half.
    const auto shown = characters(title);
    // Up to 18 characters pass unchanged. From 19 on, the first 17 are kept and an ellipsis is
    // added, so the result also has at most 18; trimming avoids a space before the ellipsis.
    if (shown.size() < 19) {
        return title;
    }
    QString head;
    for (std::size_t i = 0; i < 17; ++i) {
        head += shown[i];
    }
    return head.trimmed() + QChar(0x2026);
}

// ---- TeleprompterControlsBar ----

void TeleprompterControlsBar::buildOptionsMenu() {
    // Runs once from the constructor, before the first refresh(), which fills in the icon, the
    // check marks and the enabled state.
    options_ = new QToolButton;
    options_->setFixedSize(26, kRowHeight);
    options_->setAutoRaise(true);
    options_->setPopupMode(QToolButton::InstantPopup);
    options_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    options_->setIconSize(QSize(12, 12));
    options_->setToolTip(QStringLiteral("Teleprompter options"));
    // A borderless button without the menu's arrow: the whole 26 x 24 rectangle opens the menu.
    options_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"
                                           "QToolButton::menu-indicator { image: none; width: 0; }"));
    menu_ = new QMenu(options_);
    menu_->addSection(QStringLiteral("Scrolling"));
    // An action group is exclusive by default, so choosing one mode unchecks the other.
    auto* modes = new QActionGroup(menu_);
    for (auto mode : TeleprompterScrollEngine::kAllModes) {
        QAction* action = menu_->addAction(modeTitle(mode));
        action->setCheckable(true);
        modes->addAction(action);
        // triggered() fires on a user's choice but not on setChecked(), so refresh() can update
        // the check marks without writing back to the model.
        connect(action, &QAction::triggered, this, [this, mode] { model_.mode.set(mode); });
        // The order must stay that of kAllModes, because refresh() pairs actions and modes by
        // index. The alignment actions below follow the same rule.
        modeActions_.push_back(action);
    }
    menu_->addSeparator();
    menu_->addSection(QStringLiteral("Alignment"));
    auto* alignments = new QActionGroup(menu_);
    for (auto alignment : kAllTeleprompterTextAlignments) {
        QAction* action = menu_->addAction(alignmentTitle(alignment));
        action->setCheckable(true);
        alignments->addAction(action);
        connect(action, &QAction::triggered, this,
                [this, alignment] { model_.textAlignment.set(alignment); });
        alignmentActions_.push_back(action);
    }
    menu_->addSeparator();
    const auto toggle = [this](const QString& title, PersistedProperty<bool>& property) {
        QAction* action = menu_->addAction(title);
        action->setCheckable(true);
        // The lambda keeps a reference to the model's own property, so the model must outlive this
        // bar.
        connect(action, &QAction::triggered, this, [&property](bool on) { property.set(on); });
        return action;
    };
    autoStart_ = toggle(QStringLiteral("Start with recording"), model_.autoStartWithRecording);
    pauseAtSections_ = toggle(QStringLiteral("Pause at each section"), model_.pauseAtSections);
    lightTheme_ = toggle(QStringLiteral("Light theme"), model_.lightTheme);
    menu_->addSeparator();
    clearScript_ = menu_->addAction(QStringLiteral("Clear script"));
    connect(clearScript_, &QAction::triggered, this, [this] { model_.clearScript(); });
    options_->setMenu(menu_);
    // The rows place this backdrop, not the button itself.
    optionsBackdrop_ = new ClickThroughBackdrop(options_, this);
}

TeleprompterControlsBar::TeleprompterControlsBar(TeleprompterModel& model, std::function<void()> onClose,
                                                 QWidget* parent)
    : QWidget(parent), model_(model), onClose_(std::move(onClose)) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Lets a parent layout ask heightForWidth(), since the bar grows taller when it becomes too
    // narrow for one row.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    // One button serves both actions: the handler reads the playing state at the moment of the
    // click, and refresh() swaps the symbol and the tooltip.
    playPause_ = new BarButton(
        "play.fill", QStringLiteral("Play"), true,
        [this] { model_.isPlaying.get() ? model_.pause() : model_.play(); }, this);
    restart_ = new BarButton(
        "arrow.counterclockwise", QStringLiteral("Restart"), false, [this] { model_.restart(); }, this);
    transportDivider_ = new BarDivider(this);
    slower_ = new BarButton(
        "minus", QStringLiteral("Slower"), false,
        [this] {
            // The explicit integer type converts the double limits, which would otherwise not
            // match the speed's type. At speed 1 the result stays 1.
            model_.speed.set(std::clamp<std::int64_t>(model_.speed.get() - 1, kMinimumSpeed, kMaximumSpeed));
        },
        this);
    auto* readout = new SpeedReadout(this);
    speedReadout_ = readout;
    speedValue_ = readout->value();
    faster_ = new BarButton(
        "plus", QStringLiteral("Faster"), false,
        [this] {
            model_.speed.set(std::clamp<std::int64_t>(model_.speed.get() + 1, kMinimumSpeed, kMaximumSpeed));
        },
        this);
    speedDivider_ = new BarDivider(this);
    smaller_ = new BarButton(
        "textformat.size.smaller", QStringLiteral("Smaller text"), false,
        [this] {
            // Steps are 2 points, and the clamp catches a size off the grid: 19 goes to 18, not
            // 17.
            model_.fontSize.set(std::clamp(model_.fontSize.get() - 2, kMinimumFontSize, kMaximumFontSize));
        },
        this);
    larger_ = new BarButton(
        "textformat.size.larger", QStringLiteral("Larger text"), false,
        [this] {
            model_.fontSize.set(std::clamp(model_.fontSize.get() + 2, kMinimumFontSize, kMaximumFontSize));
        },
        this);
    readTime_ = secondaryLabel(this, 11, QFont::Medium);
    readTime_->setToolTip(QStringLiteral("Estimated read time at this speed"));

    buildOptionsMenu();

    help_ = new BarButton(
        "questionmark", QStringLiteral("Help"), false,
        [this] {
            // Opening help pauses the scroll; closing it does not resume, so the user has to press
            // play again.
            if (!model_.isShowingHelp.get()) {
                model_.pause();
                model_.isShowingHelp.set(true);
            } else {
                model_.isShowingHelp.set(false);
            }
        },
        this);
    close_ = new BarButton(
        "xmark", QStringLiteral("Close teleprompter"), false,
        [this] {
            if (onClose_) {
                onClose_();
            }
        },
        this);

    // Each property refresh() or the layout depends on needs an observer here, or its control
    // would go stale. Subscribing comes after all the children are built because refresh() uses
    // them.
    const auto refreshOn = [this](const auto&) {
        refresh();
    };
    tokens_.push_back(model_.isPlaying.observe(refreshOn));
    tokens_.push_back(model_.isShowingHelp.observe(refreshOn));
    tokens_.push_back(model_.script.observe(refreshOn));
    tokens_.push_back(model_.speed.observe(refreshOn));
    tokens_.push_back(model_.fontSize.observe(refreshOn));
    tokens_.push_back(model_.mode.observe(refreshOn));
    tokens_.push_back(model_.textAlignment.observe(refreshOn));
    tokens_.push_back(model_.autoStartWithRecording.observe(refreshOn));
    tokens_.push_back(model_.pauseAtSections.observe(refreshOn));
    tokens_.push_back(model_.lightTheme.observe(refreshOn));
    refresh();
}

TeleprompterControlsBar::~TeleprompterControlsBar() = default;

QAction* TeleprompterControlsBar::optionsAction(const QString& text) const {
    for (QAction* action : menu_->actions()) {
        // addSection() makes a separator that carries text, so without this check a heading such
        // as "Scrolling" would be returned as if it were a choice.
        if (action->text() == text && !action->isSeparator()) {
            return action;
        }
    }
    return nullptr;
}

void TeleprompterControlsBar::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The labels and symbols are painted from the palette: the panel's theme can change after they were made.
    if (event->type() == QEvent::PaletteChange) {
        refresh();
    }
}

void TeleprompterControlsBar::refresh() {
    const bool playing = model_.isPlaying.get();
    const bool help = model_.isShowingHelp.get();
    const bool hasScript = model_.hasScript();
    const auto speed = model_.speed.get();
    const double fontSize = model_.fontSize.get();

    playPause_->setSymbol(playing ? "pause.fill" : "play.fill");
    playPause_->setHelp(playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
    // The transport is disabled while help is shown, even with a script loaded.
    playPause_->setEnabled(hasScript && !help);
    restart_->setEnabled(hasScript && !help);
    // Speed 1 disables "slower" and speed 10 disables "faster", matching the clamps in the click
    // handlers.
    slower_->setEnabled(!(speed < 2));
    faster_->setEnabled(!(speed > 9));
    smaller_->setEnabled(!(fontSize <= kMinimumFontSize));
    larger_->setEnabled(!(fontSize >= kMaximumFontSize));
    help_->setSymbol(help ? "checkmark" : "questionmark");
    help_->setHelp(help ? QStringLiteral("Done") : QStringLiteral("Help"));

    speedValue_->setText(QString::asprintf("%lld", static_cast<long long>(speed)));
    // The cast holds because the constructor stores nothing but a SpeedReadout in this member.
    static_cast<SpeedReadout*>(speedReadout_)->restyle();
    readTime_->setText(formatReadTime(model_.estimatedReadTime()));
    readTime_->setVisible(hasScript && !help);
    paintSecondary(readTime_);

    options_->setIcon(
        QIcon(TeleprompterLook::symbol("slider.horizontal.3", 12, TeleprompterLook::primary(palette()))));
    const auto mode = model_.mode.get();
    for (std::size_t i = 0; i < modeActions_.size(); ++i) {
        modeActions_[i]->setChecked(TeleprompterScrollEngine::kAllModes[i] == mode);
    }
    const auto alignment = model_.textAlignment.get();
    for (std::size_t i = 0; i < alignmentActions_.size(); ++i) {
        const auto option = kAllTeleprompterTextAlignments[i];
        alignmentActions_[i]->setChecked(option == alignment);
        // These icons appear inside the menu, so they take the menu's palette, which can differ
        // from the bar's.
        alignmentActions_[i]->setIcon(QIcon(TeleprompterLook::symbol(
            alignmentSymbol(option), 14, TeleprompterLook::primary(menu_->palette()))));
    }
    autoStart_->setChecked(model_.autoStartWithRecording.get());
    pauseAtSections_->setChecked(model_.pauseAtSections.get());
    lightTheme_->setChecked(model_.lightTheme.get());
    clearScript_->setEnabled(hasScript);

    // New text can change a label's width and a new state can show or hide the read time, and no
    // QLayout manages these children, so they are placed again here.
    layOut();
    updateGeometry();
}

int TeleprompterControlsBar::rowWidth(const std::vector<QWidget*>& items) const {
    int width = 0;
    for (QWidget* item : items) {
        // Must be the same size formula as in layOut(), or a row judged to fit would be placed
        // wider than measured.
        width += item ? item->sizeHint().expandedTo(item->minimumSize()).width() : kFlexibleMinimum;
    }
    // There is one gap fewer than there are items: 26, a null and 26 give 56 plus 2 gaps of 6, so
    // 68.
    return width + kSpacing * (static_cast<int>(items.size()) - 1);
}

TeleprompterControlsBar::Arrangement TeleprompterControlsBar::arrangementFor(int width) const {
    // The same condition decides visibility in refresh() and layOut(); all three must agree.
    const bool readTimeShown = model_.hasScript() && !model_.isShowingHelp.get();
    std::vector<QWidget*> row{playPause_, restart_,      transportDivider_, slower_, speedReadout_,
                              faster_,    speedDivider_, smaller_,          larger_, nullptr};
    if (readTimeShown) {
        row.push_back(readTime_);
    }
    row.insert(row.end(), {optionsBackdrop_, help_, close_});
    // Arrangements are tried from fullest to tightest: everything in one row, then the row without
    // the read time, then two rows.
    if (width >= rowWidth(row)) {
        return Arrangement::wide;
    }
    if (readTimeShown) {
        std::erase(row, static_cast<QWidget*>(readTime_));
        if (width >= rowWidth(row)) {
            return Arrangement::wideWithoutReadTime;
        }
    }
    return Arrangement::twoRows;
}

int TeleprompterControlsBar::heightForWidth(int width) const {
    // Either 24, or 2 * 24 + 6 = 54 for two rows.
    return arrangementFor(width) == Arrangement::twoRows ? 2 * kRowHeight + kSpacing : kRowHeight;
}

QSize TeleprompterControlsBar::sizeHint() const {
    // The read time is counted even when hidden, so the preferred width does not jump when a
    // script appears or help opens. The minimum height set by layOut() carries the second row into
    // the hint.
    std::vector<QWidget*> row{
        playPause_, restart_, transportDivider_, slower_,   speedReadout_,    faster_, speedDivider_,
        smaller_,   larger_,  nullptr,           readTime_, optionsBackdrop_, help_,   close_};
    return {rowWidth(row), std::max(kRowHeight, minimumHeight())};
}

QSize TeleprompterControlsBar::minimumSizeHint() const {
    // With no minimum width the bar never stops its panel from narrowing; it rearranges instead.
    return {0, kRowHeight};
}

void TeleprompterControlsBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layOut();
}

void TeleprompterControlsBar::layOut() {
    const auto place = [this](const std::vector<QWidget*>& items, int top) {
        const int fixed = rowWidth(items);
        // Negative slack is cut to 0, so in a bar that is too narrow the items keep their sizes
        // and run past the right edge.
        const int extra = std::max(0, width() - fixed);
        int x = 0;
        for (QWidget* item : items) {
            if (!item) {
                // Each row holds a single null, which takes all the slack. The first of two rows
                // needs 30 + 26 + 4 + 26 + 26 + 4 * 6 = 136; at width 200 the extra 64 widens the
                // space to 68 and the close button ends exactly at 200.
                x += kFlexibleMinimum + extra + kSpacing; // the flexible space takes what is left
                continue;
            }
            const QSize size = item->sizeHint().expandedTo(item->minimumSize());
            // Centres the item in its row: a divider 14 high sits 5 below the row's top.
            item->setGeometry(x, top + (kRowHeight - size.height()) / 2, size.width(), size.height());
            // Placing an item also shows it, so whatever should stay hidden must be left out of
            // the list.
            item->show();
            x += size.width() + kSpacing;
        }
    };
    const bool readTimeShown = model_.hasScript() && !model_.isShowingHelp.get();
    readTime_->setVisible(readTimeShown);
    arrangement_ = arrangementFor(width());
    // Layouts that do not ask for the height at a width still make room for the second row.
    if (const int wanted = heightForWidth(width()); minimumHeight() != wanted) {
        // This can resize the bar and so re-enter layOut() through resizeEvent(). The nested pass
        // finds the height already as wanted, which ends the recursion.
        setMinimumHeight(wanted);
        updateGeometry();
    }
    // The read time is dropped only in the middle arrangement; with two rows there is room for it
    // again on the second.
    const bool withReadTime = readTimeShown && arrangement_ != Arrangement::wideWithoutReadTime;
    std::vector<QWidget*> tail;
    if (withReadTime) {
        tail.push_back(readTime_);
    } else {
        // Undoes the setVisible() above when a read time exists but does not fit.
        readTime_->hide();
    }
    if (arrangement_ != Arrangement::twoRows) {
        std::vector<QWidget*> row{playPause_, restart_,      transportDivider_, slower_, speedReadout_,
                                  faster_,    speedDivider_, smaller_,          larger_, nullptr};
        row.insert(row.end(), tail.begin(), tail.end());
        row.insert(row.end(), {optionsBackdrop_, help_, close_});
        transportDivider_->show();
        place(row, 0);
        return;
    }
    // With two rows the transport and the speed controls are on different lines, so this divider
    // has nothing to separate.
    transportDivider_->hide();
    place({playPause_, restart_, nullptr, help_, close_}, 0);
    std::vector<QWidget*> second{slower_, speedReadout_, faster_, speedDivider_, smaller_, larger_, nullptr};
    second.insert(second.end(), tail.begin(), tail.end());
    second.push_back(optionsBackdrop_);
    place(second, kRowHeight + kSpacing);
}

// ---- SectionIndicator ----

SectionIndicator::SectionIndicator(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    position_ = secondaryLabel(this, 11, QFont::DemiBold);
    title_ = secondaryLabel(this, 11, QFont::DemiBold);
    row->addWidget(position_);
    row->addWidget(title_);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SectionIndicator::set(int index, int count, const std::optional<QString>& title) {
    paintSecondary(position_);
    paintSecondary(title_);
    // The index counts from 0 and is shown from 1: index 0 of 4 reads "1/4".
    position_->setText(QString::number(index + 1) + u'/' + QString::number(count));
    title_->setText(title ? shortenedSectionTitle(*title) : QString());
    title_->setVisible(title.has_value());
    // The tooltip carries the full title, since the label may show a shortened one.
    setToolTip(title ? QStringLiteral("Section: ") + *title : QStringLiteral("Section"));
    adjustSize();
}

void SectionIndicator::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        paintSecondary(position_);
        paintSecondary(title_);
    }
}

std::optional<QString> SectionIndicator::shownTitle() const {
    // isHidden() reports the label's own explicit state, so the answer is right even while the
    // window itself is not on screen; isVisible() would be false then.
    if (title_->isHidden()) {
        return std::nullopt;
    }
    return title_->text();
}

// ---- TeleprompterSectionBar ----

TeleprompterSectionBar::TeleprompterSectionBar(TeleprompterModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    auto* row = new QHBoxLayout(this);
    // The leading 26 points keep the indicator clear of the panel's resize grip.
    row->setContentsMargins(26, 3, 10, 3);
    row->setSpacing(kSpacing);
    indicator_ = new SectionIndicator(this);
    previous_ = new BarButton(
        "backward.end.fill", QStringLiteral("Previous section"), false, [this] { model_.previousSection(); },
        this);
    next_ = new BarButton(
        "forward.end.fill", QStringLiteral("Next section"), false, [this] { model_.nextSection(); }, this);
    row->addWidget(indicator_);
    row->addSpacing(8 - kSpacing);
    row->addStretch(1);
    row->addWidget(previous_);
    row->addWidget(next_);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    const auto refreshOn = [this](const auto&) {
        refresh();
    };
    // A new script needs the titles read again before refresh(), which takes the section count
    // from them. The other observers only move the position and use the stored titles.
    tokens_.push_back(model_.script.observe([this](const QString&) {
        readSections();
        refresh();
    }));
    tokens_.push_back(model_.offset.observe(refreshOn));
    tokens_.push_back(model_.paragraphFrames.observe(refreshOn));
    tokens_.push_back(model_.viewportHeight.observe(refreshOn));
    // Fills the stored titles first, as the refresh() that follows counts them.
    readSections();
    refresh();
}

TeleprompterSectionBar::~TeleprompterSectionBar() = default;

void TeleprompterSectionBar::readSections() {
    // The titles change only with the script; the offset changes 60 times a second while playing.
    titles_ = model_.sectionTitles();
}

void TeleprompterSectionBar::refresh() {
    const int index = model_.currentSectionIndex();
    const int count = static_cast<int>(titles_.size());
    // The index comes from the model and the count from the stored titles, so the range is checked
    // before the lookup. An index outside it, as with an empty list, shows no title, just as an
    // untitled section does.
    const std::optional<QString> title =
        index >= 0 && index < count ? titles_[static_cast<std::size_t>(index)] : std::nullopt;
    indicator_->set(index, count, title);
    // Disabled on the last section: index 2 of 3 gives 3 >= 3. With no sections it is disabled as
    // well.
    next_->setEnabled(!(index + 1 >= count));
}

void TeleprompterSectionBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), TeleprompterLook::primary(palette(), 0.05));
}

} // namespace qv
