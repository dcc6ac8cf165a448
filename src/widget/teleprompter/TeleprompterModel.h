#pragma once

// The one observable object behind the teleprompter: the script, the user's teleprompter preferences, the
// playback state and the layout facts the script view reports back.

#include "core/foundation/QuorviaLogger.h"
#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/async/RepeatingTimer.h"
#include "platform/base/Observable.h"
#include "platform/base/UserDefaults.h"
#include "widget/teleprompter/TeleprompterMarkdown.h"
#include "widget/teleprompter/TeleprompterScrollEngine.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

enum class TeleprompterTextAlignment { leading, center, trailing };
inline constexpr TeleprompterTextAlignment kAllTeleprompterTextAlignments[] = {
    TeleprompterTextAlignment::leading, TeleprompterTextAlignment::center,
    TeleprompterTextAlignment::trailing};
/// "leading", "center" or "trailing".
std::string_view rawValue(TeleprompterTextAlignment alignment);
std::optional<TeleprompterTextAlignment> textAlignmentFromRawValue(std::string_view raw);

/// What the recording transport did, as the teleprompter follows it.
enum class RecordingTransportEvent { live, stopped, paused, resumed, restarting };
/// "live", "stopped", "paused", "resumed" or "restarting".
std::string_view rawValue(RecordingTransportEvent event);
std::optional<RecordingTransportEvent> recordingTransportEventFromRawValue(std::string_view raw);

/// A preference of the model: observers are told only of a real change, and every assignment, an unchanged
/// value included, is written to the store under its key before they are told.
template <class T> class PersistedProperty {
public:
    using Encode = std::function<DefaultsValue(const T&)>;
    PersistedProperty(UserDefaults& store, std::string key, T initial, Encode encode)
        : store_(store), key_(std::move(key)), value_(std::move(initial)), encode_(std::move(encode)) {}

    T get() const { return value_.get(); }
    void set(T value) {
        store_.set(key_, encode_(value));
        value_.set(std::move(value));
    }
    [[nodiscard]] ObserverToken observe(typename Observable<T>::Observer observer) {
        return value_.observe(std::move(observer));
    }
    const std::string& key() const { return key_; }

private:
    UserDefaults& store_;
    std::string key_;
    Observable<T> value_;
    Encode encode_;
};

/// The teleprompter's model. Main thread only: every reader and writer is a view, the controller, the
/// playback timer (on `mainExecutor`) or a notification handler.
///
/// The reading line lies round(viewportHeight x 0.38) below the top of the visible script area; the frames of
/// `paragraphFrames` are in the space in which it sits at `offset` + that amount.
class TeleprompterModel {
public:
    using Mode = TeleprompterScrollEngine::Mode;

    /// The preference keys.
    static constexpr const char* kScriptKey = "teleprompterScript";
    static constexpr const char* kFontSizeKey = "teleprompterFontSize";
    static constexpr const char* kSpeedKey = "teleprompterSpeed";
    static constexpr const char* kScrollModeKey = "teleprompterScrollMode";
    static constexpr const char* kLightThemeKey = "teleprompterLightTheme";
    static constexpr const char* kAutoStartKey = "teleprompterAutoStartWithRecording";
    static constexpr const char* kPauseAtSectionsKey = "teleprompterPauseAtSections";
    static constexpr const char* kTextAlignmentKey = "teleprompterTextAlignment";

    static constexpr double kDefaultFontSize = 30.0;
    static constexpr std::int64_t kDefaultSpeed = 5;
    /// The smallest font size layout and scrolling use, whatever is stored: a stored 0 or a negative size
    /// would give a font that cannot be drawn and a script that scrolls backwards.
    static constexpr double kMinimumLayoutFontSize = 1.0;
    static constexpr double kReadingLineFraction = 0.38;
    /// Lines per second per speed step, and a line's height per point of font size.
    static constexpr double kLinesPerSecondPerStep = 0.06;
    static constexpr double kLineHeightFactor = 1.35;

    /// The script a first run shows: 19 lines, 483 characters.
    static const QString& welcomeScript();

    /// Loads the eight preferences from `defaults` (nothing clamped; a non-finite stored number counts as
    /// absent). The playback timer runs on `mainExecutor`, timed by `clock`.
    TeleprompterModel(UserDefaults& defaults, Executor& mainExecutor, Clock& clock);
    ~TeleprompterModel();
    TeleprompterModel(const TeleprompterModel&) = delete;
    TeleprompterModel& operator=(const TeleprompterModel&) = delete;

    PersistedProperty<QString> script;
    PersistedProperty<double> fontSize;
    /// The speed step; the scroll rate and the read time clamp it to 1...10.
    PersistedProperty<std::int64_t> speed;
    PersistedProperty<Mode> mode;
    PersistedProperty<bool> lightTheme;
    PersistedProperty<bool> autoStartWithRecording;
    PersistedProperty<bool> pauseAtSections;
    PersistedProperty<TeleprompterTextAlignment> textAlignment;

    Observable<bool> isShowingHelp{false};
    Observable<bool> isPlaying{false};
    /// The text point shown on the reading line, in points.
    Observable<double> offset{0.0};
    Observable<bool> reachedEnd{false};
    Observable<bool> pausedAtSectionStart{false};
    /// A jump to this section waits for layout.
    Observable<std::optional<int>> pendingSectionJump;
    /// The start of the section playback was started from: playback does not hold there.
    Observable<std::optional<double>> exemptSectionStart;
    Observable<double> viewportHeight{0.0};
    /// The laid-out height of the whole text: the largest offset.
    Observable<double> contentTextHeight{0.0};
    /// Per line index, the rectangle of that line (only lines that have characters).
    Observable<ParagraphFrames> paragraphFrames;

    // ---- Derived values, computed afresh at each read ----

    /// The script holds more than white space.
    bool hasScript() const;
    std::vector<TeleprompterMarkdown::Block> blocks() const;
    std::vector<int> sectionStarts() const;
    std::vector<std::optional<QString>> sectionTitles() const;
    /// Per section, its start offset once its first line is laid out.
    std::vector<std::optional<double>> sectionStartOffsets() const;
    /// The last laid-out section that starts at or before `offset` + 1; 0 when there is none.
    int currentSectionIndex() const;
    /// `offset` / `contentTextHeight` in 0...1; 0 before layout.
    double progress() const;
    /// Seconds to read the script at the current speed (eight words to a line).
    double estimatedReadTime() const;
    /// `fontSize` as layout and scrolling use it: at least kMinimumLayoutFontSize.
    double layoutFontSize() const;
    /// round(viewportHeight x 0.38), rounding half away from zero.
    double readingLineInset() const;
    /// Whether a recording pause stopped playback (so that a resume restarts it).
    bool pausedByRecording() const { return pausedByRecording_; }

    /// Pauses, empties the script (persisted) and forgets the layout.
    void clearScript();

    // ---- Playback ----

    /// Starts playback from the current offset, or from the top after the end was reached.
    void play();
    /// Stops playback; the offset, a hold and the end flag stay.
    void pause();
    /// Stops playback and goes back to the top.
    void restart();
    /// Moves to the start of section `index` (0-based) and plays; parks the jump while the section is not
    /// laid out.
    void jumpToSection(int index);
    void nextSection();
    void previousSection();
    /// What the script view calls after it stored new frames: performs a parked jump whose section now has a
    /// start offset.
    void performPendingSectionJump();
    /// The user scrolled the script to `y`: scrubs while playing, moves the paused position otherwise.
    void userScrolled(double y);
    /// One playback step of `seconds` (the timer's).
    void tick(double seconds);
    /// Follows the recording transport while `autoStartWithRecording` is on.
    void handleRecordingEvent(RecordingTransportEvent event);

    /// The interval of the playback timer.
    static constexpr double kTickInterval = 1.0 / 60.0;
    /// The longest step after a stall.
    static constexpr double kMaximumStep = 0.1;

private:
    double uptime() const;
    void timerStep();
    std::string sectionOffsetsText(const std::vector<std::optional<double>>& offsets) const;

    Executor& mainExecutor_;
    Clock& clock_;
    QuorviaLogger logger_{std::string("Teleprompter")};
    std::unique_ptr<RepeatingTimer> timer_;
    double lastTick_ = 0.0;
    bool pausedByRecording_ = false;
};

} // namespace qv
