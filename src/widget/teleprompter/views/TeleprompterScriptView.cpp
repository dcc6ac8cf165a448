/*
 * Shows the script in a text editor, fades it towards the top and bottom edges, and keeps it in
 * step with the model in both directions. Model changes reach updateFromModel(), which passes the
 * values to the controller's update(); that sets insets, fade band, text and styling, and scrolls
 * last. Typing and scrolling travel back through the editor's signals and the controller's
 * callbacks. The program's own changes raise the same signals, so applying_ and isSelfScrolling
 * mark them while they run. Offsets, insets and paragraph frames all depend on readingLineY, which
 * update() therefore sets first.
 */
#include "widget/teleprompter/views/TeleprompterScriptView.h"

#include "widget/teleprompter/TeleprompterScriptStyler.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QFocusEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

// Used for the side margins of the text and for the placeholder, so that both start from the same
// edge.
constexpr double kTextInsetWidth = 28;
constexpr double kPlaceholderFontSize = 15;
constexpr double kPlaceholderLineSpacing = 4;
constexpr double kTertiaryAlpha = 0.26;

// Sets a flag for the length of a scope; restores the old value after, so that scopes nest.
class FlagScope {
public:
    // Restoring the old value matters when update() replaces the text and calls setInsets() inside
    // its own scope: the inner scope ends by restoring true, and the outer one stays in force.
    explicit FlagScope(bool& flag) : flag_(flag), old_(flag) { flag_ = true; }
    ~FlagScope() { flag_ = old_; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& flag_;
    bool old_;
};

} // namespace

// ---- ScriptTextView ----

ScriptTextView::ScriptTextView(QWidget* parent) : QTextEdit(parent) {
    // Pasted text arrives without its formatting; the look comes from the styler alone.
    setAcceptRichText(false);
    setUndoRedoEnabled(true);
    setFrameShape(QFrame::NoFrame);
    // The bar is hidden but still exists with its range and value, and the controller scrolls and
    // listens through it.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    // Only the base colour is set here, so the remaining colours are still inherited from the
    // panel and change with its theme.
    QPalette clear;
    clear.setBrush(QPalette::Base, Qt::transparent);
    setPalette(clear);
    setMinimumSize(0, 0);
    // With no document margin, the root frame's margins are the only space around the text, and
    // the scroll arithmetic can rely on them.
    document()->setDocumentMargin(0);
    QTextFrameFormat root = document()->rootFrame()->frameFormat();
    root.setLeftMargin(kTextInsetWidth);
    root.setRightMargin(kTextInsetWidth);
    root.setTopMargin(0);
    root.setBottomMargin(0);
    document()->rootFrame()->setFrameFormat(root);
    // The text is edited where the pointer is: a wheel scrubs the script rather than zooming it.
    setTabChangesFocus(false);
}

void ScriptTextView::mousePressEvent(QMouseEvent* event) {
    // A click on the panel of a stopped prompter takes the keyboard at once, even while another program
    // is active; the caret then lands where the pointer is.
    if (shouldTakeFocusOnClick && shouldTakeFocusOnClick() && !window()->isActiveWindow()) {
        window()->activateWindow();
        window()->raise();
        setFocus(Qt::MouseFocusReason);
    }
    QTextEdit::mousePressEvent(event);
}

void ScriptTextView::focusInEvent(QFocusEvent* event) {
    QTextEdit::focusInEvent(event);
    if (onFocusChange) {
        onFocusChange(true);
    }
}

void ScriptTextView::focusOutEvent(QFocusEvent* event) {
    QTextEdit::focusOutEvent(event);
    if (onFocusChange) {
        onFocusChange(false);
    }
}

void ScriptTextView::changeEvent(QEvent* event) {
    QTextEdit::changeEvent(event);
    // Editing needs an active window as well as the keyboard focus, so a change of activation is
    // reported too. updateEditingFocus() ignores reports that change nothing.
    if (event->type() == QEvent::ActivationChange && onFocusChange) {
        onFocusChange(hasFocus());
    }
    if (event->type() == QEvent::PaletteChange && onPaletteChange) {
        onPaletteChange();
    }
}

void ScriptTextView::paintEvent(QPaintEvent* event) {
    QTextEdit::paintEvent(event);
    if (!isPlaceholderVisible || placeholder.isEmpty()) {
        return;
    }
    // The placeholder starts at the top inset and moves with the scroll position, as the first
    // line of a script would. With an inset of 100 and a scroll value of 30, top is 70.
    const double top = document()->rootFrame()->frameFormat().topMargin() - verticalScrollBar()->value();
    // In a viewport 400 wide the text starts at 33 and is 334 wide. The lower limits of zero keep
    // a very small view from giving a negative size.
    const QRectF rect(kTextInsetWidth + 5, top + 2,
                      std::max(0.0, viewport()->width() - 2 * kTextInsetWidth - 10),
                      std::max(0.0, viewport()->height() - top - 2));
    // The scroll area's content is painted on its viewport, so the placeholder has to be painted
    // there too, after the base class has drawn.
    QPainter painter(viewport());
    QFont font = this->font();
    font.setPixelSize(static_cast<int>(kPlaceholderFontSize));
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    painter.setFont(font);
    QColor color = palette().color(QPalette::Text);
    color.setAlphaF(static_cast<float>(kTertiaryAlpha));
    painter.setPen(color);
    // Word wrap with the placeholder's own line spacing.
    QTextLayout layout(placeholder, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    double y = 0;
    // createLine() returns an invalid line once the text is used up, which ends the loop. The
    // width has to be set before the height is read, since it decides how much text the line
    // takes.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(rect.width());
        line.setPosition(QPointF(0, y));
        y += line.height() + kPlaceholderLineSpacing;
    }
    layout.endLayout();
    layout.draw(&painter, rect.topLeft());
}

// ---- FadeContainerView ----

namespace {

// The veil over the text: the ground's colour, clear within the band and thickening towards the edges.
class FadeVeil final : public QWidget {
public:
    explicit FadeVeil(FadeContainerView* container) : QWidget(container), container_(container) {
        // The veil lies over the whole text view, so clicks and wheel turns must pass through it
        // to the editor.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const double top = std::clamp(container_->band.top, 0.0, 1.0);
        // The lower limit is the clamped top, so the clear band can shrink to nothing but never
        // turn upside down.
        const double bottom = std::clamp(container_->band.bottom, top, 1.0);
        QColor edge = palette().color(QPalette::Window);
        // Covering the text with the ground's colour at one minus the edge opacity leaves the text
        // visible at exactly the edge opacity.
        edge.setAlphaF(static_cast<float>(1.0 - FadeContainerView::kEdgeOpacity));
        QColor clear = edge;
        clear.setAlphaF(0);
        QLinearGradient gradient(QPointF(0, 0), QPointF(0, std::max(1, height())));
        gradient.setColorAt(0, edge);
        gradient.setColorAt(top, clear);
        gradient.setColorAt(bottom, clear);
        gradient.setColorAt(1, edge);
        QPainter painter(this);
        painter.fillRect(rect(), gradient);
    }

private:
    FadeContainerView* container_;
};

} // namespace

FadeContainerView::FadeContainerView(QWidget* parent) : QWidget(parent) {
    fade_ = new FadeVeil(this);
}

void FadeContainerView::setScrollView(QAbstractScrollArea* view) {
    scrollView_ = view;
    if (view) {
        view->setParent(this);
        view->setGeometry(rect());
        // A widget given a new parent goes on top of its siblings, so the veil is raised again to
        // stay above the text.
        fade_->raise();
    }
}

void FadeContainerView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (scrollView_) {
        scrollView_->setGeometry(rect());
    }
    fade_->setGeometry(rect());
    updateGradient();
}

void FadeContainerView::updateGradient() {
    // Only a changed band repaints the veil; the text below repaints as it scrolls.
    if (band.top != paintedBand_.top || band.bottom != paintedBand_.bottom) {
        paintedBand_ = band;
        fade_->update();
    }
}

// Gives the text's opacity at a height between 0 (top) and 1 (bottom), rising evenly from
// kEdgeOpacity at an edge to 1 at the band. With the band's top at 0.1, a fraction of 0.05 lies
// halfway between the two. The tests on top and bottom avoid dividing by zero when the band
// reaches an edge.
double FadeContainerView::opacityAt(double fraction) const {
    const double top = std::clamp(band.top, 0.0, 1.0);
    const double bottom = std::clamp(band.bottom, top, 1.0);
    if (fraction < top) {
        return kEdgeOpacity + (1 - kEdgeOpacity) * (top > 0 ? fraction / top : 1.0);
    }
    if (fraction > bottom) {
        return kEdgeOpacity + (1 - kEdgeOpacity) * (bottom < 1 ? (1 - fraction) / (1 - bottom) : 1.0);
    }
    return 1.0;
}

// ---- TeleprompterScriptController ----

TeleprompterScriptController::TeleprompterScriptController()
    : container_(new FadeContainerView), textView_(new ScriptTextView) {
    container_->setScrollView(textView_);
    textView_->onFocusChange = [this](bool hasFocus) {
        updateEditingFocus(hasFocus);
    };
    // The styler's colours are taken from the palette when it runs: a new theme needs a new pass.
    textView_->onPaletteChange = [this] {
        if (appliedScript) {
            restyle();
        }
    };
    // The container is the connection's context, so the handler goes away with it and is not
    // called for a container that no longer exists.
    QObject::connect(textView_, &QTextEdit::textChanged, container_, [this] {
        if (applying_) {
            return;
        }
        // A change of looks alone (styling, margins) leaves the characters as they were: no edit.
        const QString text = editorText();
        if (text == appliedScript.value_or(QString()) && appliedScript) {
            return;
        }
        textDidChange();
    });
    QObject::connect(textView_->verticalScrollBar(), &QScrollBar::valueChanged, container_,
                     [this](int value) {
                         // Our own moves, and the clamps a relayout makes, are not the user's scrolling.
                         if (isSelfScrolling || applying_) {
                             return;
                         }
                         if (onUserScroll) {
                             // The exact inverse of scrollToOffset(): a scroll value turned into
                             // an offset here leads back to the same value there.
                             onUserScroll(value - topInset() + readingLineY);
                         }
                     });
}

TeleprompterScriptController::~TeleprompterScriptController() {
    // The container owns the text view; whoever placed the container in a window owns it now, else we do.
    if (container_ && !container_->parent()) {
        delete container_;
    }
}

QString TeleprompterScriptController::editorText() const {
    // Raw text keeps one character for each document position and leaves no-break spaces alone,
    // whereas toPlainText() turns them into ordinary ones. reportLayout() relies on string indexes
    // being document positions.
    QString text = textView_->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, u'\n');
    return text;
}

double TeleprompterScriptController::topInset() const {
    return textView_->document()->rootFrame()->frameFormat().topMargin();
}

double TeleprompterScriptController::bottomInset() const {
    return textView_->document()->rootFrame()->frameFormat().bottomMargin();
}

void TeleprompterScriptController::setInsets(double top, double bottom) {
    QTextFrame* root = textView_->document()->rootFrame();
    QTextFrameFormat format = root->frameFormat();
    // Setting the frame format lays the document out again, so unchanged margins are left alone;
    // update() comes through here on every scroll step.
    if (format.topMargin() == top && format.bottomMargin() == bottom &&
        format.leftMargin() == kTextInsetWidth && format.rightMargin() == kTextInsetWidth) {
        return;
    }
    // New margins can change the scroll range and move the bar; both flags keep that from being
    // taken for typing or scrolling by the user.
    FlagScope applying(applying_);
    FlagScope scrolling(isSelfScrolling);
    format.setLeftMargin(kTextInsetWidth);
    format.setRightMargin(kTextInsetWidth);
    format.setTopMargin(top);
    format.setBottomMargin(bottom);
    root->setFrameFormat(format);
}

void TeleprompterScriptController::restyle() {
    FlagScope applying(applying_);
    FlagScope scrolling(isSelfScrolling);
    TeleprompterScriptStyler::style(*textView_->document(), appliedAlignment, appliedHidesSyntax,
                                    appliedFontSize, lineHeight, textView_->palette());
}

void TeleprompterScriptController::updateEditingFocus(bool hasFocus) {
    const bool focused = hasFocus && textView_->window() && textView_->window()->isActiveWindow();
    // Focus and activation events may report the same state in turn; only a real change is worth a
    // new styling pass.
    if (focused == hasEditingFocus) {
        return;
    }
    hasEditingFocus = focused;
    // The Markdown signs show only while the script is being edited. Showing or hiding them can
    // change how lines wrap, so the layout is reported again after the restyle.
    appliedHidesSyntax = !focused;
    restyle();
    reportLayout();
}

void TeleprompterScriptController::textDidChange() {
    const QString text = editorText();
    // Stored before anything is reported: when the model sends this text back, update() finds it
    // unchanged and does not load it again, which would lose the caret and the undo history.
    appliedScript = text;
    hasEditingFocus = true;
    appliedHidesSyntax = false;
    restyle();
    reportLayout();
    // The edit is announced before the new text. If the model were still playing when the text
    // arrived, the refresh it sets off would run resignEditing() and take the keyboard from the
    // person typing.
    if (onUserEdit) {
        onUserEdit();
    }
    if (onTextChange) {
        onTextChange(text);
    }
    const bool empty = text.isEmpty();
    if (textView_->isPlaceholderVisible != empty) {
        textView_->isPlaceholderVisible = empty;
        textView_->viewport()->update();
    }
}

void TeleprompterScriptController::reportLayout() {
    QTextDocument* document = textView_->document();
    // The whole text, not only what a lazy layout reached so far.
    (void)document->documentLayout()->blockBoundingRect(document->lastBlock());
    const QSizeF size = document->documentLayout()->documentSize();
    const QString text = appliedScript.value_or(editorText());
    const double top = topInset();
    // Frames are keyed by line number in the script, and lines without characters still count. For
    // three lines "a", "" and "b" the keys are 0 and 2. An empty script gives no frames.
    ParagraphFrames frames;
    qsizetype start = 0;
    for (int index = 0;; ++index) {
        qsizetype end = text.indexOf(u'\n', start);
        if (end < 0) {
            end = text.size();
        }
        // Lines without characters get no frame: the gaps the variable mode hurries over.
        if (end > start) {
            QRectF united;
            for (QTextBlock block = document->findBlock(static_cast<int>(start));
                 block.isValid() && block.position() < end; block = block.next()) {
                const QTextLayout* layout = block.layout();
                const QPointF origin = layout->position();
                for (int i = 0; i < layout->lineCount(); ++i) {
                    const QTextLine line = layout->lineAt(i);
                    const qsizetype lineStart = block.position() + line.textStart();
                    const qsizetype lineEnd = lineStart + std::max(line.textLength(), 1);
                    // Visual lines outside the character range are skipped. The others are united,
                    // so a paragraph wrapped onto three lines gets one rectangle around all three.
                    if (lineEnd <= start || lineStart >= end) {
                        continue;
                    }
                    united |= line.naturalTextRect().translated(origin);
                }
            }
            frames[index] =
                Rect(united.x(), united.y() - top + readingLineY, united.width(), united.height());
        }
        if (end >= text.size()) {
            break;
        }
        start = end + 1;
    }
    // The height of the text alone: a document 1000 high with insets of 100 and 300 has 600 of
    // text.
    const double contentHeight = std::max(0.0, size.height() - top - bottomInset());
    if (onLayout) {
        onLayout(frames, contentHeight);
    }
}

void TeleprompterScriptController::resignEditing() {
    QTextCursor cursor = textView_->textCursor();
    if (cursor.hasSelection()) {
        // The selection collapses to its start, so no highlighted text is left behind while the
        // script scrolls.
        cursor.setPosition(cursor.selectionStart());
        textView_->setTextCursor(cursor);
    }
    if (textView_->hasFocus() || textView_->isAncestorOf(QApplication::focusWidget())) {
        textView_->clearFocus();
    }
    // Called directly as well, because clearFocus() sends no event when the view has no focus,
    // while hasEditingFocus may still be set from an edit.
    updateEditingFocus(false);
}

void TeleprompterScriptController::scrollToOffset(double offset) {
    QScrollBar* bar = textView_->verticalScrollBar();
    // The scroll value is the clip origin measured from the top of the document's top margin.
    const double target = offset - readingLineY + topInset();
    // The bar holds whole pixels and offsets are fractional. At a value of 120 a target of 120.4
    // is left alone, while 120.6 moves the bar to 121.
    if (std::abs(bar->value() - target) > 0.5) {
        FlagScope scrolling(isSelfScrolling);
        bar->setValue(static_cast<int>(std::lround(target)));
    }
}

void TeleprompterScriptController::update(const QString& script, double fontSize,
                                          TeleprompterTextAlignment alignment, double modelViewportHeight,
                                          double offset, bool isPlaying, double viewportHeight) {
    // Rounded to a whole pixel, since it becomes the top margin and enters the scroll position.
    readingLineY = std::round(modelViewportHeight * TeleprompterModel::kReadingLineFraction);
    // An infinite, undefined or too small size falls back to the minimum, so the line height stays
    // finite and the fade band below can be computed.
    const double layoutSize = std::isfinite(fontSize) && fontSize > TeleprompterModel::kMinimumLayoutFontSize
                                  ? fontSize
                                  : TeleprompterModel::kMinimumLayoutFontSize;
    lineHeight = layoutSize * TeleprompterModel::kLineHeightFactor;
    // The space below the text lets its end scroll up to the reading line. In a view 400 high with
    // the line at 100 the inset is 300, and the scroll range equals the height of the text.
    const double bottomInset = std::max(0.0, viewportHeight - readingLineY);
    setInsets(readingLineY, bottomInset);

    const double h = std::max(1, container_->height());
    // The clear band reaches two line heights to either side of the middle of the line at the
    // reading line. With the line at 100, a line height of 40 and a view 400 high, the middle is
    // 120 and the band runs from 40 to 200, or 0.1 to 0.5.
    container_->band.top = std::max(0.0, (readingLineY + 0.5 * lineHeight - 2 * lineHeight) / h);
    container_->band.bottom = std::min(1.0, (readingLineY + 0.5 * lineHeight + 2 * lineHeight) / h);
    container_->updateGradient();

    QString normalised = script;
    // The editor ends lines with a single character. Without this step a script with Windows line
    // ends would never equal the applied text and would be loaded again on each pass.
    normalised.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const bool sameText = appliedScript ? normalised == *appliedScript : normalised == editorText();
    // Styling and measuring the whole script is costly, and during playback usually only the
    // offset changes. Such passes skip this block and just scroll.
    if (!(fontSize == appliedFontSize && alignment == appliedAlignment && sameText &&
          appliedHidesSyntax == !hasEditingFocus)) {
        if (!sameText) {
            // Loading text resets the caret and the undo history, so it is skipped when the editor
            // already holds the same characters.
            if (editorText() != normalised) {
                FlagScope applying(applying_);
                FlagScope scrolling(isSelfScrolling);
                textView_->setPlainText(normalised);
                // A new text comes with a new root frame: the insets go again.
                setInsets(readingLineY, bottomInset);
            }
            appliedScript = normalised;
        }
        appliedFontSize = fontSize;
        appliedAlignment = alignment;
        appliedHidesSyntax = !hasEditingFocus;
        restyle();
        reportLayout();
    }
    if (isPlaying) {
        // Playing and editing exclude each other.
        resignEditing();
    }
    // Scrolling comes last because new insets, new text and hidden Markdown signs can all change
    // the layout and with it the range the bar accepts.
    scrollToOffset(offset);
    const bool empty = normalised.isEmpty();
    if (textView_->isPlaceholderVisible != empty) {
        textView_->isPlaceholderVisible = empty;
        textView_->viewport()->update();
    }
}

// ---- TeleprompterScriptView ----

TeleprompterScriptView::TeleprompterScriptView(TeleprompterModel& model, QWidget* parent)
    : QWidget(parent), model_(model), controller_(std::make_unique<TeleprompterScriptController>()) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(controller_->container());
    setMinimumSize(0, 0);

    ScriptTextView* text = controller_->textView();
    text->shouldTakeFocusOnClick = [this] {
        return !model_.isPlaying.get();
    };
    controller_->onTextChange = [this](const QString& script) {
        // Setting the model only for a real difference keeps an unchanged text from going round
        // between editor and model.
        if (script != model_.script.get()) {
            model_.script.set(script);
        }
    };
    controller_->onLayout = [this](const ParagraphFrames& frames, double height) {
        // Frames and height are stored before a pending section jump is tried, so that the jump
        // sees this layout and not the previous one.
        model_.paragraphFrames.set(frames);
        model_.contentTextHeight.set(height);
        model_.performPendingSectionJump();
    };
    controller_->onUserScroll = [this](double offset) {
        model_.userScrolled(offset);
    };
    controller_->onUserEdit = [this] {
        model_.pause();
    };

    const auto refresh = [this](const auto&) {
        updateFromModel();
    };
    // Every observed value leads to the same full pass, which reads the model anew, so the order
    // in which the values change does not matter.
    tokens_.push_back(model_.script.observe(refresh));
    tokens_.push_back(model_.fontSize.observe(refresh));
    tokens_.push_back(model_.textAlignment.observe(refresh));
    tokens_.push_back(model_.viewportHeight.observe(refresh));
    tokens_.push_back(model_.offset.observe(refresh));
    tokens_.push_back(model_.isPlaying.observe(refresh));
    updateFromModel();
}

TeleprompterScriptView::~TeleprompterScriptView() {
    tokens_.clear();
    // The text view goes before the controller it reports to, and nothing it says on the way out reaches
    // the model.
    controller_->onTextChange = nullptr;
    controller_->onLayout = nullptr;
    controller_->onUserScroll = nullptr;
    controller_->onUserEdit = nullptr;
    controller_->textView()->onFocusChange = nullptr;
    controller_->textView()->onPaletteChange = nullptr;
    delete controller_->container();
}

void TeleprompterScriptView::updateFromModel() {
    // Until it shows, the text has no width to be laid out in: what it would report is no layout.
    if (!isVisible()) {
        return;
    }
    // A pass can lead back here (a parked jump performed after layout moves the offset): run it again
    // after, rather than inside, the pass.
    if (updating_) {
        again_ = true;
        return;
    }
    FlagScope updating(updating_);
    do {
        again_ = false;
        // The values are read again on each turn of the loop, so a repeat applies what the
        // previous pass changed. The loop ends with the first pass that causes no further refresh.
        controller_->update(model_.script.get(), model_.fontSize.get(), model_.textAlignment.get(),
                            model_.viewportHeight.get(), model_.offset.get(), model_.isPlaying.get(),
                            height());
        const bool takesFocus = controller_->textView()->shouldTakeFocusOnClick();
        // During playback the editor takes no focus, so neither a click nor the Tab key can start
        // an edit while the script runs.
        controller_->textView()->setFocusPolicy(takesFocus ? Qt::StrongFocus : Qt::NoFocus);
    } while (again_);
}

void TeleprompterScriptView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Passes requested while the view was hidden were dropped, so this one catches up with
    // everything the model changed in the meantime.
    updateFromModel();
}

void TeleprompterScriptView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The container follows in the layout pass; give it the new size now so the fade band uses it.
    controller_->container()->setGeometry(rect());
    updateFromModel();
}

} // namespace qv
