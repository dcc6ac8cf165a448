#pragma once

// The one surface on which the teleprompter script is both read and edited: a text view in a borderless
// scroll view, inside a container that fades the text above and below the reading line. The model drives the
// scroll position during playback; the user's scrolling and typing flow back into the model; the view
// reports where each line lies so that the model can find section starts and the gaps between lines.

#include "platform/base/ObserverToken.h"
#include "widget/teleprompter/TeleprompterModel.h"

#include <QPointer>
#include <QTextEdit>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qv {

/// The editable text of the script. It never paints a background of its own, takes the first click on an
/// inactive panel, and draws a placeholder while the script is empty.
class ScriptTextView final : public QTextEdit {
public:
    static inline const QString kPlaceholder =
        QStringLiteral("Paste or type your script \u2014 a # heading starts a section");

    explicit ScriptTextView(QWidget* parent = nullptr);

    QString placeholder = kPlaceholder;
    bool isPlaceholderVisible = true;
    /// Whether a click on the text takes the keyboard focus (not while the script plays).
    std::function<bool()> shouldTakeFocusOnClick = [] {
        return true;
    };
    /// Told when the view gains or loses the keyboard focus, and when its window gains or loses activation.
    std::function<void(bool hasFocus)> onFocusChange;
    /// Told when the colours it inherits change (the light or dark theme).
    std::function<void()> onPaletteChange;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

/// Hosts the text view and fades it: fully opaque within `band`, fading linearly to 22 % at the top and
/// bottom edges. The fade is laid over the text in the panel's own colour (the palette's window colour),
/// which on the panel's opaque ground looks exactly like text drawn at that opacity and costs one gradient
/// per frame instead of an offscreen copy of the text. Clicks in the margins land in the text view itself.
class FadeContainerView final : public QWidget {
public:
    struct Band {
        double top = 0;
        double bottom = 1;
    };
    static constexpr double kEdgeOpacity = 0.22;

    explicit FadeContainerView(QWidget* parent = nullptr);

    void setScrollView(QAbstractScrollArea* view);
    Band band;
    /// Applies `band` to the fade.
    void updateGradient();
    /// The opacity the fade gives at `fraction` of the height from the top (for a person checking the look).
    double opacityAt(double fraction) const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QPointer<QAbstractScrollArea> scrollView_;
    QWidget* fade_ = nullptr;
    Band paintedBand_{-1, -1};
};

/// Keeps the text, its styling, the scroll position and the layout report in step with the model.
class TeleprompterScriptController {
public:
    TeleprompterScriptController();
    ~TeleprompterScriptController();
    TeleprompterScriptController(const TeleprompterScriptController&) = delete;
    TeleprompterScriptController& operator=(const TeleprompterScriptController&) = delete;

    /// The container owns the scroll view and the text view (the text view is its own scroll view here:
    /// the editor's viewport is the clip view, its vertical scroll value the clip origin).
    FadeContainerView* container() const { return container_; }
    ScriptTextView* textView() const { return textView_; }

    std::function<void(const QString&)> onTextChange;
    std::function<void(const ParagraphFrames&, double contentHeight)> onLayout;
    std::function<void(double offset)> onUserScroll;
    std::function<void()> onUserEdit;

    /// Points from the top of the visible area to the reading line.
    double readingLineY = 0;
    double lineHeight = 40;
    std::optional<QString> appliedScript;
    double appliedFontSize = 0;
    TeleprompterTextAlignment appliedAlignment = TeleprompterTextAlignment::leading;
    bool appliedHidesSyntax = true;
    bool hasEditingFocus = false;
    bool isSelfScrolling = false;

    /// Re-reads whether the text view holds the focus of an active window; restyles when it changed.
    void updateEditingFocus(bool hasFocus);
    /// Measures every line that has characters and reports the frames and the content height.
    void reportLayout();
    /// Ends editing: collapses the selection and gives up the focus.
    void resignEditing();
    /// Moves the text so that model offset `offset` lies on the reading line; moves of 0.5 pt or less are
    /// not applied.
    void scrollToOffset(double offset);
    /// One pass over the model's values: insets, fade, text and style when they changed, playback's end of
    /// editing, and the scroll position. Idempotent.
    void update(const QString& script, double fontSize, TeleprompterTextAlignment alignment,
                double modelViewportHeight, double offset, bool isPlaying, double viewportHeight);
    /// The script's text as the editor holds it, with line feeds between lines.
    QString editorText() const;
    /// The vertical margins the document keeps above and below the text.
    double topInset() const;
    double bottomInset() const;

private:
    void restyle();
    void textDidChange();
    void setInsets(double top, double bottom);

    QPointer<FadeContainerView> container_;
    QPointer<ScriptTextView> textView_;
    bool applying_ = false;
};

/// The script view as the teleprompter places it: a widget over the model, sized by its parent. Its own
/// height is the height of the area it was given; the reading line lies at the model's viewport height x
/// 0.38. Main thread.
class TeleprompterScriptView final : public QWidget {
public:
    explicit TeleprompterScriptView(TeleprompterModel& model, QWidget* parent = nullptr);
    ~TeleprompterScriptView() override;

    TeleprompterScriptController& controller() { return *controller_; }
    ScriptTextView* textView() const { return controller_->textView(); }

    /// Runs the update pass now (it also runs on every change of a model value it reads, and when the view
    /// shows or changes size). Does nothing while the view is hidden.
    void updateFromModel();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    TeleprompterModel& model_;
    std::unique_ptr<TeleprompterScriptController> controller_;
    std::vector<ObserverToken> tokens_;
    bool updating_ = false;
    bool again_ = false;
};

} // namespace qv
