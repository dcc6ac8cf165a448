/*
 * Keeps the teleprompter's script, settings and scroll position, and moves the position while
 * playing. Settings are loaded from UserDefaults with a fallback for values that are absent or
 * unreadable. play() starts a repeating timer whose steps pass the elapsed time to tick(), which
 * advances the offset until it meets a section start or the end of the text, and pauses there.
 * Section positions come from the paragraph frames, keyed by block index, so a jump to a section
 * without a frame is parked until performPendingSectionJump() finds one. Recording events go
 * through the same play, pause and restart.
 */
#include "widget/teleprompter/TeleprompterModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv {

namespace {

std::optional<double> exactDouble(const DefaultsValue& value) {
    if (const auto* d = value.getIf<double>()) {
        // A non-finite size cannot be laid out: it reads as no stored value.
        return std::isfinite(*d) ? std::optional<double>(*d) : std::nullopt;
    }
    if (const auto* i = value.getIf<std::int64_t>()) {
        // Up to 2^53 every integer has an exact double; beyond it some would be rounded, so those
        // values read as not stored.
        constexpr std::int64_t kExact = std::int64_t{1} << 53;
        return *i >= -kExact && *i <= kExact ? std::optional<double>(static_cast<double>(*i)) : std::nullopt;
    }
    return std::nullopt;
}

// Accepts a double only when it is a whole number in range: 3.0 reads as 3, 3.5 as nothing.
std::optional<std::int64_t> exactInteger(const DefaultsValue& value) {
    if (const auto* i = value.getIf<std::int64_t>()) {
        return *i;
    }
    if (const auto* d = value.getIf<double>()) {
        // 2^63 is the first double past the range; every finite integral double below it converts exactly.
        constexpr double kLimit = 9223372036854775808.0;
        if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -kLimit && *d < kLimit) {
            return static_cast<std::int64_t>(*d);
        }
    }
    return std::nullopt;
}

// Only an absent script brings up the welcome text; one stored as empty stays empty.
QString loadScript(const UserDefaults& defaults) {
    if (auto stored = defaults.stringValue(TeleprompterModel::kScriptKey)) {
        return QString::fromStdString(*stored);
    }
    return TeleprompterModel::welcomeScript();
}

// A finite size is returned whatever its magnitude; layoutFontSize() applies the lower bound.
double loadFontSize(const UserDefaults& defaults) {
    if (auto stored = defaults.object(TeleprompterModel::kFontSizeKey)) {
        if (auto value = exactDouble(*stored)) {
            return *value;
        }
    }
    return TeleprompterModel::kDefaultFontSize;
}

// The range is not checked here: tick() and estimatedReadTime() clamp the speed to 1 to 10 when
// they use it.
std::int64_t loadSpeed(const UserDefaults& defaults) {
    if (auto stored = defaults.object(TeleprompterModel::kSpeedKey)) {
        if (auto value = exactInteger(*stored)) {
            return *value;
        }
    }
    return TeleprompterModel::kDefaultSpeed;
}

// Whole points, truncated, as the log lines give offsets.
long long wholePoints(double value) {
    // Converting NaN or an out-of-range double to an integer is undefined, hence this test and the
    // clamp to 9.0e18, which lies just below 2^63. 12.9 gives 12.
    if (!std::isfinite(value)) {
        return 0;
    }
    constexpr double kLimit = 9.0e18;
    return static_cast<long long>(std::clamp(value, -kLimit, kLimit));
}

std::string boolText(bool value) {
    return value ? "true" : "false";
}

} // namespace

// These strings are what the settings store, so changing one makes values saved earlier read as
// unknown.
std::string_view rawValue(TeleprompterTextAlignment alignment) {
    switch (alignment) {
    case TeleprompterTextAlignment::center:
        return "center";
    case TeleprompterTextAlignment::trailing:
        return "trailing";
    default:
        return "leading";
    }
}

// Searches through rawValue, so the two directions cannot disagree. The match is exact, and an
// unknown string gives nothing.
std::optional<TeleprompterTextAlignment> textAlignmentFromRawValue(std::string_view raw) {
    for (auto alignment : kAllTeleprompterTextAlignments) {
        if (rawValue(alignment) == raw) {
            return alignment;
        }
    }
    return std::nullopt;
}

std::string_view rawValue(RecordingTransportEvent event) {
    switch (event) {
    case RecordingTransportEvent::live:
        return "live";
    case RecordingTransportEvent::stopped:
        return "stopped";
    case RecordingTransportEvent::paused:
        return "paused";
    case RecordingTransportEvent::resumed:
        return "resumed";
    default:
        return "restarting";
    }
}

// An event has to be in this list to be read back; a new one must be added here as well as in
// rawValue.
std::optional<RecordingTransportEvent> recordingTransportEventFromRawValue(std::string_view raw) {
    for (auto event :
         {RecordingTransportEvent::live, RecordingTransportEvent::stopped, RecordingTransportEvent::paused,
          RecordingTransportEvent::resumed, RecordingTransportEvent::restarting}) {
        if (rawValue(event) == raw) {
            return event;
        }
    }
    return std::nullopt;
}

// Shows off the supported markup and yields four sections: the three headings, and the closing
// line after the break.
const QString& TeleprompterModel::welcomeScript() {
    static const QString script = QStringLiteral(
        "# Welcome\n"
        "\n"
        "This is your teleprompter. Click anywhere and type to replace this with your own script.\n"
        "\n"
        "# How it works\n"
        "\n"
        "Press play and the script scrolls while you read. If it gets ahead of you, drop the speed a notch.\n"
        "\n"
        "- A heading starts a new section\n"
        "- The arrows at the bottom jump between sections\n"
        "- **Bold** and _italic_ work, and the markup hides while you read\n"
        "\n"
        "# One more thing\n"
        "\n"
        "The prompter is never in your recording, so leave it open while you film.\n"
        "\n"
        "---\n"
        "\n"
        "Ready when you are.");
    return script;
}

// Each setting gets its key, its loaded value and the conversion back to its stored form. Unknown
// text falls back as well: any scroll mode but "constant" reads as variable, and an unrecognised
// alignment as leading.
TeleprompterModel::TeleprompterModel(UserDefaults& defaults, Executor& mainExecutor, Clock& clock)
    : script(defaults, kScriptKey, loadScript(defaults),
             [](const QString& v) { return DefaultsValue(v.toStdString()); }),
      fontSize(defaults, kFontSizeKey, loadFontSize(defaults),
               [](const double& v) { return DefaultsValue(v); }),
      speed(defaults, kSpeedKey, loadSpeed(defaults), [](const std::int64_t& v) { return DefaultsValue(v); }),
      mode(defaults, kScrollModeKey,
           defaults.stringValue(kScrollModeKey) == std::optional<std::string>("constant") ? Mode::constant
                                                                                          : Mode::variable,
           [](const Mode& v) { return DefaultsValue(TeleprompterScrollEngine::rawValue(v)); }),
      lightTheme(defaults, kLightThemeKey, defaults.boolValue(kLightThemeKey).value_or(false),
                 [](const bool& v) { return DefaultsValue(v); }),
      autoStartWithRecording(defaults, kAutoStartKey, defaults.boolValue(kAutoStartKey).value_or(true),
                             [](const bool& v) { return DefaultsValue(v); }),
      pauseAtSections(defaults, kPauseAtSectionsKey, defaults.boolValue(kPauseAtSectionsKey).value_or(true),
                      [](const bool& v) { return DefaultsValue(v); }),
      textAlignment(defaults, kTextAlignmentKey,
                    textAlignmentFromRawValue(defaults.stringValue(kTextAlignmentKey).value_or(""))
                        .value_or(TeleprompterTextAlignment::leading),
                    [](const TeleprompterTextAlignment& v) { return DefaultsValue(rawValue(v)); }),
      mainExecutor_(mainExecutor), clock_(clock) {}

TeleprompterModel::~TeleprompterModel() = default;

// A script of white space alone counts as none, and then play() and the section arrows do nothing.
bool TeleprompterModel::hasScript() const {
    return !script.get().trimmed().isEmpty();
}

std::vector<TeleprompterMarkdown::Block> TeleprompterModel::blocks() const {
    return TeleprompterMarkdown::parse(script.get());
}

std::vector<int> TeleprompterModel::sectionStarts() const {
    // Sections depend on the line kinds alone: no need to read the inline emphasis of every line.
    return TeleprompterMarkdown::sectionStarts(TeleprompterMarkdown::kinds(script.get()));
}

std::vector<std::optional<QString>> TeleprompterModel::sectionTitles() const {
    return TeleprompterMarkdown::sectionTitles(blocks());
}

// The distance from the top of the viewport to the reading line, rounded to a whole point. Section
// offsets and tick() both use it, so they agree on where the line is.
double TeleprompterModel::readingLineInset() const {
    return std::round(viewportHeight.get() * kReadingLineFraction);
}

// The offset that brings each section's first line to the reading line: a frame at 500 with an
// inset of 120 gives 380, and one at 20 gives 0 rather than -100. Sections without a frame keep an
// empty entry, so positions still match section indices.
std::vector<std::optional<double>> TeleprompterModel::sectionStartOffsets() const {
    const auto frames = paragraphFrames.get();
    const double inset = readingLineInset();
    std::vector<std::optional<double>> result;
    for (int start : sectionStarts()) {
        const auto frame = frames.find(start);
        if (frame == frames.end()) {
            result.emplace_back(std::nullopt);
        } else {
            result.emplace_back(std::max(0.0, frame->second.origin.y - inset));
        }
    }
    return result;
}

// Takes the last section whose start is at or above the offset, with one point of tolerance: for
// starts 0, 380 and 900, an offset of 379.5 is already in section 1. Sections without a frame are
// passed over, and the answer is 0 when nothing matches.
int TeleprompterModel::currentSectionIndex() const {
    const auto offsets = sectionStartOffsets();
    const double limit = offset.get() + 1.0;
    int current = 0;
    for (int i = 0; i < static_cast<int>(offsets.size()); ++i) {
        if (offsets[i] && *offsets[i] <= limit) {
            current = i;
        }
    }
    return current;
}

double TeleprompterModel::progress() const {
    const double height = contentTextHeight.get();
    // Written as a negation so that NaN is caught along with zero and negative heights.
    if (!(height > 0)) {
        return 0.0;
    }
    return std::clamp(offset.get() / height, 0.0, 1.0);
}

// Seconds to read the script, counting each word as an eighth of a line, so 80 words make 10
// lines. It allows neither for the variable mode's speed factor nor for holds at sections.
double TeleprompterModel::estimatedReadTime() const {
    const QString text = script.get();
    qsizetype words = 0;
    bool inWord = false;
    for (QChar c : text) {
        const bool space = c.isSpace();
        // A word is counted at its first character, so runs of white space do not add any.
        if (!space && !inWord) {
            ++words;
        }
        inWord = !space;
    }
    if (words == 0) {
        return 0.0;
    }
    const auto steps = static_cast<double>(std::clamp<std::int64_t>(speed.get(), 1, 10));
    return (static_cast<double>(words) * 0.125) / (steps * kLinesPerSecondPerStep);
}

// Guards the layout against a stored size that is too small or not finite, without altering the
// setting itself.
double TeleprompterModel::layoutFontSize() const {
    const double size = fontSize.get();
    return std::isfinite(size) && size > kMinimumLayoutFontSize ? size : kMinimumLayoutFontSize;
}

// Playback stops first so that no step moves the offset again. The frames are emptied because they
// are keyed by block index and would place the next script's sections where the old lines were.
void TeleprompterModel::clearScript() {
    pause();
    script.set(QString());
    offset.set(0.0);
    reachedEnd.set(false);
    paragraphFrames.setAlways(ParagraphFrames{});
}

// Seconds on the clock's own scale; only the difference between two readings is used.
double TeleprompterModel::uptime() const {
    return std::chrono::duration<double>(clock_.hostNow().time_since_epoch()).count();
}

// For the log: a start at 0 followed by one not laid out reads "[Optional(0), nil]".
std::string TeleprompterModel::sectionOffsetsText(const std::vector<std::optional<double>>& offsets) const {
    std::string text = "[";
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text +=
            offsets[i] ? "Optional(" + std::to_string(wholePoints(*offsets[i])) + ")" : std::string("nil");
    }
    return text + "]";
}

// Can be called while already playing: the flags and the exemption are refreshed, but no second
// timer is made and nothing is logged.
void TeleprompterModel::play() {
    if (!hasScript()) {
        return;
    }
    isShowingHelp.set(false);
    // After the end, play begins again from the top. This comes before the offsets are compared,
    // so the exemption is sought at the new position.
    if (reachedEnd.get()) {
        offset.set(0.0);
        reachedEnd.set(false);
    }
    pausedAtSectionStart.set(false);
    const auto offsets = sectionStartOffsets();
    const double here = offset.get();
    std::optional<double> exempt;
    // Finds the section start being stood on, within half a point, which tick() must not hold at.
    // Without it, playing from 379.7 with a start at 380 would halt again after 0.3 points.
    for (const auto& start : offsets) {
        if (start && std::abs(*start - here) < 0.5) {
            exempt = start;
            break;
        }
    }
    exemptSectionStart.set(exempt);
    if (isPlaying.get()) {
        return;
    }
    isPlaying.set(true);
    logger_.log("[Teleprompter] play offset=" + std::to_string(wholePoints(here)) + " speed=" +
                std::to_string(speed.get()) + " pauseAtSections=" + boolText(pauseAtSections.get()) +
                " sections=" + sectionOffsetsText(offsets));
    // Set before the timer starts, or the first step would count the whole time spent paused.
    lastTick_ = uptime();
    timer_ = std::make_unique<RepeatingTimer>(
        mainExecutor_, secondsToDuration(kTickInterval), [this] { timerStep(); }, clock_);
}

void TeleprompterModel::timerStep() {
    if (!isPlaying.get()) {
        return;
    }
    const double now = uptime();
    // Capped so that after a stall the text moves on by one bounded step instead of leaping ahead.
    const double dt = std::min(now - lastTick_, kMaximumStep);
    lastTick_ = now;
    tick(dt);
}

// Keeps the offset, so play() goes on from the same place. tick() calls this from within a timer
// step, so the timer may be gone by the time that step returns.
void TeleprompterModel::pause() {
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    isPlaying.set(false);
}

// Returns to the top and stays stopped. The section exemption is left as it is, since play() works
// it out anew.
void TeleprompterModel::restart() {
    pause();
    offset.set(0.0);
    reachedEnd.set(false);
    pausedAtSectionStart.set(false);
}

// Works out where this step would lead, then cuts it short at a section start or at the end of the
// text.
void TeleprompterModel::tick(double seconds) {
    if (!isPlaying.get()) {
        return;
    }
    const double current = offset.get();
    const auto steps = static_cast<double>(std::clamp<std::int64_t>(speed.get(), 1, 10));
    const double readingLine = current + readingLineInset();
    const double factor =
        TeleprompterScrollEngine::speedFactor(mode.get(), paragraphFrames.get(), readingLine);
    const double limit = std::max(contentTextHeight.get(), 0.0);
    double next = 0.0;
    // Stays true when the text has no height: there is nothing to scroll, so the step ends
    // playback at offset 0.
    bool atEnd = true;
    if (limit > 0) {
        // Speed steps times lines per second give lines, and the line height turns them into
        // points; the factor then adjusts for the text at the reading line. Speed 4 covers twice
        // the distance of speed 2.
        const double moved = current + steps * kLinesPerSecondPerStep *
                                           (layoutFontSize() * kLineHeightFactor) * factor * seconds;
        if (moved >= limit) {
            next = limit;
        } else {
            next = std::max(moved, 0.0);
            atEnd = false;
        }
    }
    if (pauseAtSections.get()) {
        const auto exempt = exemptSectionStart.get();
        const auto offsets = sectionStartOffsets();
        std::optional<double> hold;
        for (const auto& start : offsets) {
            // Picks the nearest start after `current` and up to `next`: a step from 378 to 382
            // holds at 380. Frames need not give ascending offsets, so all of them are compared.
            if (start && current < *start && *start <= next &&
                (!exempt || std::abs(*start - *exempt) >= 0.5) && (!hold || *start < *hold)) {
                hold = start;
            }
        }
        if (!hold) {
            // The exemption ends once the step goes more than half a point beyond it: for a start
            // at 380 it survives 380.4 and is dropped at 381.
            if (exempt && *exempt + 0.5 < next) {
                exemptSectionStart.set(std::nullopt);
            }
        } else {
            // The offset is set to the start itself, not to where the step would have ended, and
            // before the log line, whose section number is derived from it.
            offset.set(*hold);
            pause();
            pausedAtSectionStart.set(true);
            exemptSectionStart.set(std::nullopt);
            logger_.log("[Teleprompter] holding at section " + std::to_string(currentSectionIndex() + 1) +
                        "/" + std::to_string(offsets.size()) +
                        " offset=" + std::to_string(wholePoints(*hold)));
            // Leaving here keeps `next` from overwriting the held offset, and `reachedEnd` from
            // being set when a section starts right at the end.
            return;
        }
    }
    offset.set(next);
    if (atEnd) {
        reachedEnd.set(true);
        pause();
    }
}

// Takes an index from 0, though the log counts from 1. A jump also starts playback if it was
// stopped. If it was running, the timer carries on from the new offset, and tick() does not hold
// there because it looks only at starts beyond the offset.
void TeleprompterModel::jumpToSection(int index) {
    const auto offsets = sectionStartOffsets();
    const auto count = static_cast<int>(offsets.size());
    if (index < 0 || index >= count) {
        // Widened before adding 1, which would overflow for the largest int.
        logger_.log("[Teleprompter] jump to section " + std::to_string(static_cast<long long>(index) + 1) +
                    " ignored: only " + std::to_string(count) + " sections");
        return;
    }
    const auto& target = offsets[static_cast<std::size_t>(index)];
    if (!target) {
        // Only one jump can wait: a later request replaces it, and a jump that succeeds clears it.
        pendingSectionJump.set(index);
        logger_.log("[Teleprompter] jump to section " + std::to_string(index + 1) +
                    " parked: not laid out yet (offsets=" + sectionOffsetsText(offsets) + ")");
        return;
    }
    pendingSectionJump.set(std::nullopt);
    const bool wasPlaying = isPlaying.get();
    logger_.log("[Teleprompter] jump to section " + std::to_string(index + 1) + "/" + std::to_string(count) +
                " offset " + std::to_string(wholePoints(offset.get())) + " \u2192 " +
                std::to_string(wholePoints(*target)) + " wasPlaying=" + boolText(wasPlaying));
    // A start can lie below the last offset the text can scroll to, so it is capped at the text
    // height.
    offset.set(std::min(std::max(contentTextHeight.get(), 0.0), *target));
    reachedEnd.set(false);
    pausedAtSectionStart.set(false);
    if (!wasPlaying) {
        play();
    }
}

void TeleprompterModel::nextSection() {
    if (!hasScript()) {
        return;
    }
    const int target = currentSectionIndex() + 1;
    // Counted from the line kinds, so the check holds even when no section has been laid out.
    const auto count = static_cast<int>(sectionStarts().size());
    if (target >= count) {
        logger_.log("[Teleprompter] next section: already in the last section (" + std::to_string(count) +
                    ")");
        return;
    }
    jumpToSection(target);
}

// Goes to the section before the current one, not to the current one's start; in the first section
// it returns to that section's start.
void TeleprompterModel::previousSection() {
    if (hasScript()) {
        jumpToSection(std::max(currentSectionIndex() - 1, 0));
    }
}

// Has an effect only once `paragraphFrames` holds the parked section's frame. Until then the
// request stays parked, also when its index is out of range for the present script.
void TeleprompterModel::performPendingSectionJump() {
    const auto pending = pendingSectionJump.get();
    if (!pending) {
        return;
    }
    const auto offsets = sectionStartOffsets();
    if (*pending >= 0 && *pending < static_cast<int>(offsets.size()) &&
        offsets[static_cast<std::size_t>(*pending)]) {
        jumpToSection(*pending);
    }
}

void TeleprompterModel::userScrolled(double y) {
    const double target = std::clamp(y, 0.0, std::max(contentTextHeight.get(), 0.0));
    // A difference of 0.01 points or less is no scroll, so reporting back the present offset does
    // not clear a hold or the end state. A real scroll clears them but leaves playback running.
    if (std::abs(target - offset.get()) > 0.01) {
        offset.set(target);
        reachedEnd.set(false);
        pausedAtSectionStart.set(false);
        exemptSectionStart.set(std::nullopt);
    }
}

// Does nothing at all when automatic start is off, including for stop and pause.
void TeleprompterModel::handleRecordingEvent(RecordingTransportEvent event) {
    if (!autoStartWithRecording.get()) {
        return;
    }
    switch (event) {
    case RecordingTransportEvent::live:
        pausedByRecording_ = false;
        play();
        break;
    case RecordingTransportEvent::stopped:
    case RecordingTransportEvent::restarting:
        pausedByRecording_ = false;
        restart();
        break;
    case RecordingTransportEvent::paused:
        if (isPlaying.get()) {
            // Remembers that the recording caused this pause. A prompter already paused by hand
            // leaves the flag unset, so resuming the recording does not start it.
            pausedByRecording_ = true;
            pause();
        }
        break;
    case RecordingTransportEvent::resumed:
        if (pausedByRecording_) {
            pausedByRecording_ = false;
            play();
        }
        break;
    }
}

} // namespace qv
