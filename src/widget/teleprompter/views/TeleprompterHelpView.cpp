/*
 * Builds the help sheet once, in the constructor, and afterwards only rewrites texts and colours
 * of labels that already exist. The shortcut rows begin as empty label pairs; refreshRows() gets
 * the current combinations through rows() and writes them into the pairs by position. It runs at
 * the end of construction, on each show and on each palette change. Labels that need faded ink are
 * gathered in secondaryLabels_ during construction, because their colours are set explicitly and
 * have to be set again for a new palette. The Done button only clears the model's help flag; the
 * sheet does not hide itself.
 */
#include "widget/teleprompter/views/TeleprompterHelpView.h"

#include "core/hotkeys/QuorviaShortcuts.h"
#include "coreui/Palette.h"
#include "platform/desktop/KeyCombinationText.h"
#include "platform/desktop/ShortcutRegistry.h"
#include "widget/teleprompter/views/TeleprompterLook.h"
#include "widget/views/ClickThroughBackdrop.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qv {

namespace {

// Each array entry becomes one bullet. Neighbouring literals join into one string, so the comma is
// what ends a paragraph. Back quotes are taken out by paragraphMarkup(); other Markdown signs,
// such as the asterisks, are shown as typed.
const char16_t* const kWriting[] = {
    u"Click the script and type \u2014 it is always editable, there is no edit mode. Paste plain text or "
    u"Markdown: `# Heading`, `**bold**`, `_italic_`, `- list`. The syntax shows while the caret is in the "
    u"script and disappears the moment you click away, leaving formatted text to read.",
    u"Sections: a heading like `# Intro` starts one and names it \u2014 the name shows in the bar and marks "
    u"the boundary in the script. A plain `---` line is an untitled break. A script with no headings or "
    u"breaks "
    u"is sectioned by paragraph instead.",
};

const char16_t* const kReading[] = {
    u"The script scrolls on a timer, never in the recording. Speed 1\u201310; Variable mode hurries through "
    u"blank lines.",
    u"With \"Pause at each section\" on, scrolling stops at every section start until you press play or jump "
    u"on.",
    u"With \"Start with recording\" on, the prompter follows the take: it starts when the recording goes "
    u"live "
    u"after the count-in, pauses and resumes with it, and goes back to the top when you restart or stop.",
    u"Text is left-aligned; pick centre or right in the options menu, e.g. to sit the words under a camera "
    u"mounted mid-panel.",
    u"Scroll with the wheel or trackpad to scrub; typing stops the scroll. Drag the grip in the bottom-left "
    u"corner to resize. Clear the script from the options menu.",
};

const QString kNotSet = QStringLiteral("not set");

// A rounded plate behind the scrolled content.
class Plate final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 10, 10);
        // The plate is the text colour at 6 %, so it comes out slightly lighter than a dark panel
        // and slightly darker than a light one without a case for either theme.
        painter.fillPath(path, TeleprompterLook::primary(palette(), 0.06));
    }
};

// The key text of a shortcut row, on its small rounded plate.
class KeyCap final : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 5, 5);
        painter.fillPath(path, TeleprompterLook::primary(palette(), 0.08));
        // QLabel paints with a painter of its own, and a widget may have only one active at a
        // time, so this one ends first. The plate is drawn before the text or it would cover it.
        painter.end();
        QLabel::paintEvent(event);
    }
};

// A paragraph that wraps onto as many lines as its width needs, and no more: its height follows the width
// it is given rather than the width Qt guesses for a wrapped label.
class Paragraph final : public QLabel {
public:
    // With a fixed vertical policy the layout gives the paragraph the height its size hint names,
    // and that hint is the minimum height resizeEvent() works out.
    Paragraph(const QString& text, QWidget* parent) : QLabel(text, parent) {
        setWordWrap(true);
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setSizePolicy(policy);
    }
    // The width of 1 lets the column shrink freely instead of being held open by long text. Only
    // the height carries information: a paragraph that needs 48 pixels at its present width
    // reports 1 by 48.
    QSize minimumSizeHint() const override { return {1, minimumHeight()}; }
    QSize sizeHint() const override { return {1, minimumHeight()}; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        // Raising the minimum height causes another layout pass and possibly another resize. The
        // comparison ends that cycle: once the minimum is already 48 and the text still needs 48,
        // nothing more is requested.
        if (const int height = heightForWidth(width()); height > 0 && height != minimumHeight()) {
            setMinimumHeight(height);
            updateGeometry();
        }
    }
};

// Colours set this way belong to the label and take precedence over the ones it inherits, so a
// label inked here keeps its old colour through a theme change until it is inked again.
void setInk(QLabel* label, const QColor& color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    label->setPalette(palette);
}

// Inline Markdown only: the back-quoted samples read as code, the rest as plain text.
QString paragraphMarkup(const QString& text) {
    QString html;
    bool code = false;
    QString run;
    // Moves the collected text into the result, escaped, so that a character with a meaning in
    // HTML appears as itself in the rich-text label.
    const auto flush = [&] {
        html += run.toHtmlEscaped();
        run.clear();
    };
    for (QChar c : text) {
        if (c == u'`') {
            // The text before a back quote has to be written before the tag, or it would end up on
            // the wrong side of it. For three pieces a, b and c with b in back quotes, the result
            // is a, opening tag, b, closing tag, c.
            flush();
            html += code ? QStringLiteral("</code>") : QStringLiteral("<code>");
            code = !code;
        } else {
            run += c;
        }
    }
    flush();
    // An odd number of back quotes leaves a code run open; it is closed here so the markup stays
    // balanced.
    if (code) {
        html += QStringLiteral("</code>");
    }
    return html;
}

} // namespace

TeleprompterHelpView::TeleprompterHelpView(TeleprompterModel& model, ShortcutRegistry& registry,
                                           QWidget* parent)
    : QWidget(parent), model_(model), registry_(registry) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* plate = new Plate(this);
    auto* plateLayout = new QVBoxLayout(plate);
    plateLayout->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(plate);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The content takes the viewport's width, which is what makes the paragraphs wrap to the
    // sheet; with the horizontal bar off, wider content could not be reached.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setAttribute(Qt::WA_TranslucentBackground);
    scroll_->viewport()->setAutoFillBackground(false);
    plateLayout->addWidget(scroll_);
    auto* padded = new QHBoxLayout;
    padded->setContentsMargins(10, 0, 10, 0);
    padded->addWidget(plate);
    column->addLayout(padded, 1);

    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    auto* sections = new QVBoxLayout(content);
    sections->setContentsMargins(14, 12, 14, 12);
    sections->setSpacing(14);

    // Adds the heading and returns its still empty box, already placed in the column, for the
    // caller to fill. Sections therefore appear in the order of these calls.
    const auto section = [&](const QString& heading) {
        auto* box = new QVBoxLayout;
        box->setSpacing(6);
        auto* title = new QLabel(heading.toUpper(), content);
        title->setFont(TeleprompterLook::font(12, QFont::DemiBold));
        secondaryLabels_.push_back(title);
        box->addWidget(title);
        sections->addLayout(box);
        return box;
    };
    // The paragraphs are taken by reference to keep their array type: passed by value the array
    // would decay to a pointer and the loop would not know its length.
    const auto bullets = [&](QVBoxLayout* box, const auto& paragraphs) {
        for (const char16_t* paragraph : paragraphs) {
            auto* row = new QHBoxLayout;
            row->setSpacing(6);
            auto* bullet = new QLabel(QStringLiteral("\u2022"), content);
            bullet->setFont(TeleprompterLook::font(13, QFont::Normal));
            secondaryLabels_.push_back(bullet);
            auto* text = new Paragraph(paragraphMarkup(QString::fromUtf16(paragraph)), content);
            text->setTextFormat(Qt::RichText);
            text->setFont(TeleprompterLook::font(13, QFont::Normal));
            text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            // Top alignment keeps the bullet beside the first line when the paragraph wraps onto
            // several.
            row->addWidget(bullet, 0, Qt::AlignTop);
            row->addWidget(text, 1);
            box->addLayout(row);
        }
    };
    bullets(section(QStringLiteral("Writing the script")), kWriting);
    bullets(section(QStringLiteral("Reading")), kReading);
    QVBoxLayout* shortcuts = section(QStringLiteral("Shortcuts"));
    rowsLayout_ = new QVBoxLayout;
    rowsLayout_->setSpacing(4);
    shortcuts->addLayout(rowsLayout_);
    // The count matches the table in rows(). Because refreshRows() stops at the shorter of the
    // two, an entry added there stays invisible until a label pair is added here as well.
    for (int i = 0; i < 4; ++i) {
        auto* row = new QHBoxLayout;
        auto* title = new QLabel(content);
        title->setFont(TeleprompterLook::font(13, QFont::Normal));
        auto* keys = new KeyCap(content);
        keys->setFont(TeleprompterLook::font(13, QFont::DemiBold));
        keys->setContentsMargins(6, 2, 6, 2);
        row->addWidget(title);
        // The fixed 16 pixels keep title and keys apart in a narrow sheet; the stretch after them
        // pushes the keys to the right edge in a wide one.
        row->addSpacing(16);
        row->addStretch(1);
        row->addWidget(keys);
        rowsLayout_->addLayout(row);
        rowLabels_.emplace_back(title, keys);
    }
    // Takes up the spare height when the viewport is taller than the text, so the sections stay
    // together at the top.
    sections->addStretch(1);
    // The scroll area takes ownership of the content, which is why that was created without a
    // parent. It is handed over only once its layout is complete.
    scroll_->setWidget(content);

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(12, 8, 12, 8);
    auto* note = new QLabel(
        QStringLiteral("Shortcuts work from any app. Change them in Settings \u203A Shortcuts."), this);
    note->setFont(TeleprompterLook::font(11, QFont::Normal));
    secondaryLabels_.push_back(note);
    footer->addWidget(note);
    footer->addStretch(1);
    done_ = new QPushButton(QStringLiteral("Done"));
    done_->setFont(TeleprompterLook::font(11, QFont::Medium));
    done_->setCursor(Qt::ArrowCursor);
    const QColor red = Palette::customRed();
    // These colours are fixed when the sheet is built and are the same in both themes. The pressed
    // shade divides the red's brightness by 1.2: a value of 240 becomes 200.
    done_->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 5px;"
                       " padding: 3px 10px; }"
                       "QPushButton:pressed { background: %2; }")
            .arg(red.name(), red.darker(120).name()));
    connect(done_, &QPushButton::clicked, this, [this] {
        if (model_.isShowingHelp.get()) {
            model_.isShowingHelp.set(false);
        }
    });
    footer->addWidget(new ClickThroughBackdrop(done_, this));
    column->addLayout(footer);

    refreshRows();
}

// Asks the registry on every call and stores nothing, so the result is current even while the
// labels still show an older combination. A shortcut without a combination keeps its row, with
// empty keys.
std::vector<TeleprompterHelpView::ShortcutRow> TeleprompterHelpView::rows() const {
    const struct {
        const char* id;
        const char* title;
        const ShortcutName& name;
    } table[] = {
        {"play", "Play / pause", QuorviaShortcuts::teleprompterPlayPause()},
        {"next", "Next section (starts reading)", QuorviaShortcuts::teleprompterNextSection()},
        {"prev", "Previous section", QuorviaShortcuts::teleprompterPreviousSection()},
        {"toggle", "Show / hide teleprompter", QuorviaShortcuts::toggleTeleprompter()},
    };
    std::vector<ShortcutRow> rows;
    for (const auto& entry : table) {
        std::optional<QString> keys;
        if (const auto combination = registry_.combination(entry.name)) {
            keys = QString::fromStdString(displayString(*combination));
        }
        rows.push_back({QString::fromLatin1(entry.id), QString::fromLatin1(entry.title), keys});
    }
    return rows;
}

// Reads the labels themselves, so it returns the state of the last refreshRows() and can differ
// from rows() after a shortcut has changed.
std::vector<std::pair<QString, QString>> TeleprompterHelpView::shownRows() const {
    std::vector<std::pair<QString, QString>> shown;
    for (const auto& [title, keys] : rowLabels_) {
        shown.emplace_back(title->text(), keys->text());
    }
    return shown;
}

void TeleprompterHelpView::refreshRows() {
    const auto current = rows();
    for (std::size_t i = 0; i < current.size() && i < rowLabels_.size(); ++i) {
        // The binding copies the two label pointers, not the labels, so the calls below change
        // what is on screen.
        auto [title, keys] = rowLabels_[i];
        title->setText(current[i].title);
        keys->setText(current[i].keys.value_or(kNotSet));
        // A combination in the secondary colour, the absence of one fainter still.
        setInk(keys, current[i].keys ? TeleprompterLook::secondary(palette())
                                     : TeleprompterLook::tertiary(palette()));
    }
    for (QLabel* label : secondaryLabels_) {
        setInk(label, TeleprompterLook::secondary(palette()));
    }
}

void TeleprompterHelpView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A combination changed in the settings shows the next time the sheet opens.
    refreshRows();
}

void TeleprompterHelpView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The faded colours were computed from the old palette and are held by the labels, so they are
    // computed again. The inks go to the child labels and not to the sheet, so this does not set
    // off a further palette change here.
    if (event->type() == QEvent::PaletteChange) {
        refreshRows();
    }
}

} // namespace qv
