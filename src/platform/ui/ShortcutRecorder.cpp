/*
 * Turns key presses on a button into a stored shortcut. While recording, the button holds the
 * keyboard grab and eventFilter() sees its events first; combinationOf() translates each key
 * press, which then cancels, clears, is stored or is refused. Every change goes through store(),
 * which writes the registry, redraws and then notifies. The registry holds the only copy of the
 * combination, and recording_ tells whether the grab is held.
 */
#include "platform/ui/ShortcutRecorder.h"

#include "platform/desktop/KeyCodes.h"
#include "platform/desktop/KeyCombinationText.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>

#include <xcb/xcb_keysyms.h>

#include <cstdlib>

namespace qv {
namespace {

/// The unshifted key symbol of the key's X key code, as the global listener reads keys; null off X.
std::optional<std::uint32_t> unshiftedKeysym(const QKeyEvent& event) {
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection() || event.nativeScanCode() == 0) {
        return std::nullopt;
    }
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(x11->connection());
    if (!symbols) {
        return std::nullopt;
    }
    // Column 0 is the symbol without Shift, so on a US layout Shift+1 reads as the 1 key and not
    // as an exclamation mark. Shift itself is recorded among the modifiers.
    const xcb_keysym_t keysym =
        xcb_key_symbols_get_keysym(symbols, static_cast<xcb_keycode_t>(event.nativeScanCode()), 0);
    xcb_key_symbols_free(symbols);
    if (keysym == XCB_NO_SYMBOL) {
        return std::nullopt;
    }
    return keysym;
}

/// The key symbol of a Qt key, for events that carry no X key code (Qt's offscreen platform, synthesised
/// events).
std::optional<std::uint32_t> keysymOfQtKey(int key) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z) {
        // Qt numbers letters by their capitals, while the unshifted X symbol is the small letter:
        // Key_C is two past Key_A and gives 'c'.
        return static_cast<std::uint32_t>('a' + (key - Qt::Key_A));
    }
    if ((key >= Qt::Key_0 && key <= Qt::Key_9) || key == Qt::Key_Space) {
        // Qt and X both use the ASCII value for these keys, so no translation is needed.
        return static_cast<std::uint32_t>(key);
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12) {
        // The F keys are consecutive in both encodings: F5 gives 0xffbe + 4 = 0xffc2.
        return static_cast<std::uint32_t>(0xffbe + (key - Qt::Key_F1));
    }
    switch (key) {
    case Qt::Key_Left:
        return 0xff51u;
    case Qt::Key_Up:
        return 0xff52u;
    case Qt::Key_Right:
        return 0xff53u;
    case Qt::Key_Down:
        return 0xff54u;
    case Qt::Key_Escape:
        return 0xff1bu;
    case Qt::Key_Backspace:
        return 0xff08u;
    case Qt::Key_Delete:
        return 0xffffu;
    case Qt::Key_Return:
        return 0xff0du;
    case Qt::Key_Tab:
        return 0xff09u;
    default:
        return std::nullopt;
    }
}

bool isFunctionKey(int keyCode) {
    // F1 to F12 in the stored encoding.
    static constexpr int kFunctionKeys[] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
    // The codes are neither consecutive nor in order (F1 is 122, F2 is 120), so a range test would
    // not do.
    for (int code : kFunctionKeys) {
        if (code == keyCode) {
            return true;
        }
    }
    return false;
}

constexpr int kKeyCodeDelete = 51;         // backspace
constexpr int kKeyCodeForwardDelete = 117; // delete

} // namespace

ShortcutRecorder::ShortcutRecorder(ShortcutName name, ChangeHandler onChange, ShortcutRegistry* registry,
                                   QWidget* parent)
    : QWidget(parent), name_(std::move(name)), onChange_(std::move(onChange)),
      registry_(registry ? *registry : ShortcutRegistry::shared()), button_(new QPushButton(this)),
      clear_(new QPushButton(QStringLiteral("\u00d7"), this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    button_->setMinimumWidth(130);
    button_->setFocusPolicy(Qt::StrongFocus);
    clear_->setFixedWidth(24);
    clear_->setToolTip(QStringLiteral("Clear"));
    clear_->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(button_);
    layout->addWidget(clear_);
    // The filter gets events before the button does, so Space can be recorded instead of clicking
    // the button.
    button_->installEventFilter(this);
    connect(button_, &QPushButton::clicked, this, [this] {
        if (recording_) {
            stopRecording();
        } else {
            startRecording();
        }
    });
    connect(clear_, &QPushButton::clicked, this, [this] { store(std::nullopt); });
    refresh();
}

ShortcutRecorder::~ShortcutRecorder() {
    // The button still exists here: child widgets are deleted by the base class destructor, after
    // this body.
    if (recording_) {
        button_->releaseKeyboard();
    }
}

std::optional<KeyCombination> ShortcutRecorder::combinationOf(const QKeyEvent& event) {
    std::optional<std::uint32_t> keysym = unshiftedKeysym(event);
    if (!keysym) {
        keysym = keysymOfQtKey(event.key());
    }
    // A modifier pressed alone ends here, which lets the recorder wait for the key that follows.
    if (!keysym || modifierFlagForKeysym(*keysym) != 0) {
        return std::nullopt;
    }
    const std::optional<int> code = virtualKeyCodeForKeysym(*keysym);
    if (!code) {
        return std::nullopt;
    }
    // Qt's flags are translated one by one into the stored ones: Ctrl+Alt gives kModifierControl |
    // kModifierOption, and Super, which Qt calls Meta, gives kModifierCommand.
    std::uint64_t modifiers = 0;
    const Qt::KeyboardModifiers held = event.modifiers();
    if (held & Qt::ShiftModifier) {
        modifiers |= kModifierShift;
    }
    if (held & Qt::ControlModifier) {
        modifiers |= kModifierControl;
    }
    if (held & Qt::AltModifier) {
        modifiers |= kModifierOption;
    }
    if (held & Qt::MetaModifier) {
        modifiers |= kModifierCommand;
    }
    return KeyCombination{*code, modifiers};
}

QString ShortcutRecorder::shownText() const {
    return button_->text();
}

void ShortcutRecorder::startRecording() {
    recording_ = true;
    // Recording ends when the button loses the focus, so it must have it first.
    button_->setFocus(Qt::MouseFocusReason);
    // The keys go to the control wherever the pointer is, as long as it records.
    button_->grabKeyboard();
    refresh();
}

void ShortcutRecorder::stopRecording() {
    // Makes a second call harmless, so a grab this control does not hold is never released.
    if (!recording_) {
        return;
    }
    recording_ = false;
    button_->releaseKeyboard();
    refresh();
}

bool ShortcutRecorder::eventFilter(QObject* watched, QEvent* event) {
    if (watched != button_ || !recording_) {
        return QWidget::eventFilter(watched, event);
    }
    if (event->type() == QEvent::FocusOut) {
        stopRecording();
        // Not consumed: the button still has to handle its own loss of focus.
        return false;
    }
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept(); // no application shortcut takes a key while recording
        return true;
    }
    if (event->type() != QEvent::KeyPress) {
        return QWidget::eventFilter(watched, event);
    }
    const auto& key = static_cast<const QKeyEvent&>(*event);
    const std::optional<KeyCombination> combination = combinationOf(key);
    if (!combination) {
        return true; // a modifier alone: wait for the key
    }
    const std::uint64_t held = combination->modifiers;
    // Only the bare key cancels. Ctrl+Escape has a modifier held and falls through to be stored,
    // as Ctrl+Backspace does.
    if (held == 0 && combination->keyCode == kKeyCodeEscape) {
        stopRecording();
    } else if (held == 0 &&
               (combination->keyCode == kKeyCodeDelete || combination->keyCode == kKeyCodeForwardDelete)) {
        // Recording stops before the store, so the change handler runs with the keyboard released
        // and the button already shows the result.
        stopRecording();
        // Shift does not count as a sufficient modifier: Shift+A is refused, Ctrl+Shift+A is
        // stored, and Shift+F5 passes as a function key.
        store(std::nullopt);
    } else if ((held & (kModifierControl | kModifierOption | kModifierCommand)) != 0 ||
               isFunctionKey(combination->keyCode)) {
        stopRecording();
        store(combination);
    } else {
        QApplication::beep(); // a plain key would fire while typing anywhere
    }
    // Refused keys are consumed too, so that none of them reaches the button as ordinary input.
    return true;
}

void ShortcutRecorder::store(std::optional<KeyCombination> combination) {
    // The registry comes first because refresh() reads the combination back from it; the handler
    // comes last and finds both up to date.
    registry_.setCombination(name_, combination);
    refresh();
    if (onChange_) {
        onChange_(combination);
    }
}

void ShortcutRecorder::refresh() {
    const std::optional<KeyCombination> current = registry_.combination(name_);
    if (recording_) {
        button_->setText(QString::fromLatin1(kPrompt));
    } else if (current) {
        button_->setText(QString::fromStdString(displayString(*current)));
    } else {
        button_->setText(QString::fromLatin1(kPlaceholder));
    }
    // Hidden when there is nothing to clear, and while recording, when bare Backspace or Delete
    // does the clearing.
    clear_->setVisible(current.has_value() && !recording_);
}

} // namespace qv
