/*
 * Checks the values the teleprompter model loads, stores and derives, without ever starting
 * playback. Each test that needs a model gets it from a fresh TeleprompterWorld, which also
 * supplies the preference store and the clock, then sets properties and reads back either the same
 * property or a result computed from several of them. Section offsets need frames as well as a
 * script, so that test lays paragraphs out by hand. Two tests imitate a relaunch by building a
 * second model over the preferences the first one wrote.
 */
#include "TeleprompterTestWorld.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv {
namespace {

using Mode = TeleprompterScrollEngine::Mode;
using Alignment = TeleprompterTextAlignment;

// The 18 line breaks make 19 lines, numbered 0 to 18, so the last section starts on the very last
// line and has no title. The read time takes 92 words at an eighth of a line each, 11.5 lines, and
// divides by 5 x 0.06 = 0.3 lines a second: about 38.3 seconds.
TEST(TeleprompterModel, WelcomeScriptHasFourSections) {
    const QString& script = TeleprompterModel::welcomeScript();
    EXPECT_EQ(script.size(), 483);
    EXPECT_EQ(script.count(u'\n'), 18);
    EXPECT_FALSE(script.endsWith(u'\n'));

    TeleprompterWorld world;
    EXPECT_EQ(world.model->script.get(), script);
    EXPECT_EQ(world.model->sectionStarts(), (std::vector<int>{0, 4, 12, 18}));
    EXPECT_EQ(world.model->sectionTitles(),
              (std::vector<std::optional<QString>>{u"Welcome"_qs, u"How it works"_qs, u"One more thing"_qs,
                                                   std::nullopt}));
    EXPECT_NEAR(world.model->estimatedReadTime(), 92 * 0.125 / 0.3, 1e-9);
}

// Stored numbers are kept as they are, even 0 or a speed of 42; limits apply only where a value is
// used. An empty stored script is a real value and does not bring the welcome text back. Raw names
// match by exact case, so "Constant" and "Center" fall back to the defaults. Whole numbers convert
// between the two kinds (24 to 24.0, 7.0 to 7), while 5.5 is no speed and booleans or strings are
// no numbers.
TEST(TeleprompterModel, LoadsStoredPreferencesWithoutClamping) {
    const struct {
        const char* json;
        QString script;
        double fontSize;
        std::int64_t speed;
        Mode mode;
        bool lightTheme, autoStart, pauseAtSections;
        Alignment alignment;
    } cases[] = {
        {"", TeleprompterModel::welcomeScript(), 30, 5, Mode::variable, false, true, true,
         Alignment::leading},
        {R"({"teleprompterScript": "", "teleprompterFontSize": 0.0, "teleprompterSpeed": 0,
             "teleprompterScrollMode": "Constant", "teleprompterTextAlignment": "Center"})",
         "", 0, 0, Mode::variable, false, true, true, Alignment::leading},
        {R"({"teleprompterScript": "# Mine", "teleprompterFontSize": 42.0, "teleprompterSpeed": 42,
             "teleprompterScrollMode": "constant", "teleprompterLightTheme": true,
             "teleprompterAutoStartWithRecording": false, "teleprompterPauseAtSections": false,
             "teleprompterTextAlignment": "trailing"})",
         "# Mine", 42, 42, Mode::constant, true, false, false, Alignment::trailing},
        // A non-finite number counts as absent; so do numbers that are not exactly of the kind asked.
        {R"({"teleprompterFontSize": {"$double": "nan"}, "teleprompterSpeed": 5.5})",
         TeleprompterModel::welcomeScript(), 30, 5, Mode::variable, false, true, true, Alignment::leading},
        {R"({"teleprompterFontSize": {"$double": "inf"}, "teleprompterSpeed": {"$double": "-inf"}})",
         TeleprompterModel::welcomeScript(), 30, 5, Mode::variable, false, true, true, Alignment::leading},
        {R"({"teleprompterFontSize": 24, "teleprompterSpeed": 7.0, "teleprompterScript": 12,
             "teleprompterLightTheme": "yes", "teleprompterPauseAtSections": 0, "teleprompterScrollMode": 1})",
         TeleprompterModel::welcomeScript(), 24, 7, Mode::variable, false, true, true, Alignment::leading},
        {R"({"teleprompterFontSize": true, "teleprompterSpeed": "3"})", TeleprompterModel::welcomeScript(),
         30, 5, Mode::variable, false, true, true, Alignment::leading},
    };
    for (const auto& c : cases) {
        TeleprompterWorld world(c.json);
        const auto& m = *world.model;
        SCOPED_TRACE(c.json);
        EXPECT_EQ(m.script.get(), c.script);
        EXPECT_EQ(m.fontSize.get(), c.fontSize);
        EXPECT_EQ(m.speed.get(), c.speed);
        EXPECT_EQ(m.mode.get(), c.mode);
        EXPECT_EQ(m.lightTheme.get(), c.lightTheme);
        EXPECT_EQ(m.autoStartWithRecording.get(), c.autoStart);
        EXPECT_EQ(m.pauseAtSections.get(), c.pauseAtSections);
        EXPECT_EQ(m.textAlignment.get(), c.alignment);
    }
}

// The floor guards layout only; the property keeps what was set. NaN needs its own row because it
// compares false with every number, so a floor written with the comparison the wrong way round
// would let it through.
TEST(TeleprompterModel, LayoutFontSizeHasAPositiveFloor) {
    const struct {
        double stored;
        double layout;
    } cases[] = {{0, 1},   {-12, 1}, {0.5, 1},
                 {42, 42}, {30, 30}, {std::numeric_limits<double>::quiet_NaN(), 1}};
    TeleprompterWorld world;
    for (const auto& c : cases) {
        world.model->fontSize.set(c.stored);
        EXPECT_EQ(world.model->layoutFontSize(), c.layout) << c.stored;
    }
}

TEST(TeleprompterModel, EveryAssignmentPersistsButOnlyChangesNotify) {
    TeleprompterWorld world;
    auto& m = *world.model;
    int fontChanges = 0;
    auto token = m.fontSize.observe([&](const double&) { ++fontChanges; });

    m.fontSize.set(30.0); // unchanged: written, not told
    EXPECT_EQ(fontChanges, 0);
    // Read from the store, not the model: the model would answer 30 from its default even if
    // nothing had been written.
    EXPECT_EQ(world.defaults->doubleValue(TeleprompterModel::kFontSizeKey), 30.0);

    m.fontSize.set(36.0);
    m.script.set(u"# Ünïcode script"_qs);
    m.speed.set(9);
    m.mode.set(Mode::constant);
    m.lightTheme.set(true);
    m.autoStartWithRecording.set(false);
    m.pauseAtSections.set(false);
    m.textAlignment.set(Alignment::center);
    EXPECT_EQ(fontChanges, 1);

    // What was written reads back from the file as a later launch would.
    world.model.reset();
    // The model built over this store goes first, and m dangles from then on, so the checks below
    // use only the reopened store and the second model.
    world.defaults.reset();
    auto reopened = UserDefaults::atPath(world.file());
    ManualExecutor executor;
    TeleprompterModel again(*reopened, executor, world.clock);
    EXPECT_EQ(again.fontSize.get(), 36.0);
    EXPECT_EQ(again.script.get(), u"# Ünïcode script"_qs);
    EXPECT_EQ(again.speed.get(), 9);
    EXPECT_EQ(again.mode.get(), Mode::constant);
    EXPECT_TRUE(again.lightTheme.get());
    EXPECT_FALSE(again.autoStartWithRecording.get());
    EXPECT_FALSE(again.pauseAtSections.get());
    EXPECT_EQ(again.textAlignment.get(), Alignment::center);
    EXPECT_EQ(reopened->stringValue(TeleprompterModel::kScrollModeKey), "constant");
    EXPECT_EQ(reopened->stringValue(TeleprompterModel::kTextAlignmentKey), "center");
}

// Clearing rewinds the offset and drops the end flag and the frames, but leaves a parked section
// jump alone.
TEST(TeleprompterModel, ClearedScriptStaysEmptyAfterRelaunch) {
    TeleprompterWorld world;
    auto& m = *world.model;
    m.offset.set(120);
    m.reachedEnd.set(true);
    m.pendingSectionJump.set(2);
    int frameNotices = 0;
    auto token = m.paragraphFrames.observe([&](const ParagraphFrames&) { ++frameNotices; });

    m.clearScript();
    EXPECT_EQ(m.script.get(), QString());
    EXPECT_EQ(m.offset.get(), 0.0);
    EXPECT_FALSE(m.reachedEnd.get());
    EXPECT_EQ(frameNotices, 1); // told even though the frames were already empty
    EXPECT_EQ(m.pendingSectionJump.get(), 2);
    EXPECT_FALSE(m.hasScript());

    // The second model must tell a stored empty script from an absent one; treating both alike
    // would bring the welcome text back after the user cleared it.
    ManualExecutor executor;
    TeleprompterModel again(*world.defaults, executor, world.clock);
    EXPECT_EQ(again.script.get(), QString());
}

TEST(TeleprompterModel, ReadTimeCountsWordsAtTheClampedSpeed) {
    QStringList words;
    for (int i = 0; i < 120; ++i) {
        // Every eighth word carries a line break, and the join adds a space after it, so a run of
        // mixed whitespace has to count as one gap for the total to stay 120.
        words << (i % 8 == 7 ? u"word\n"_qs : u"word"_qs);
    }
    // 120 words make 15 lines. Speed 5 gives 15 / 0.3 = 50 s; 0 is raised to 1, giving 15 / 0.06 =
    // 250 s; 42 is lowered to 10, giving 15 / 0.6 = 25 s. A script of whitespace alone takes no
    // time.
    const struct {
        QString script;
        std::int64_t speed;
        double seconds;
    } cases[] = {
        {words.join(u' '), 5, 50}, {words.join(u' '), 0, 250},   {words.join(u' '), 42, 25},
        {u" \n\t \n"_qs, 5, 0},    {u"one"_qs, 1, 0.125 / 0.06},
    };
    TeleprompterWorld world;
    for (const auto& c : cases) {
        world.model->script.set(c.script);
        world.model->speed.set(c.speed);
        EXPECT_NEAR(world.model->estimatedReadTime(), c.seconds, 1e-9) << c.speed;
    }
}

TEST(TeleprompterModel, ProgressAndCurrentSectionFollowTheOffset) {
    TeleprompterWorld world;
    auto& m = *world.model;
    m.offset.set(150);
    // With no content height yet there is nothing to divide by, so progress is 0 whatever the
    // offset. Once the height is 100, an offset of 150 is capped at 1.
    EXPECT_EQ(m.progress(), 0.0);
    m.contentTextHeight.set(100);
    EXPECT_EQ(m.progress(), 1.0);
    m.offset.set(25);
    EXPECT_EQ(m.progress(), 0.25);

    m.script.set(u"# A\ntext\n# B\ntext\n# C"_qs);
    m.viewportHeight.set(100); // the reading line 38 points down
    EXPECT_EQ(m.sectionStartOffsets(),
              (std::vector<std::optional<double>>{std::nullopt, std::nullopt, std::nullopt}));
    // A section's offset is its top less the 38 points of the reading line, not below zero: 10 -
    // 38 becomes 0, and 139 - 38 gives 101.
    world.layOut({{0, 10}, {2, 139}}); // section C not laid out yet
    EXPECT_EQ(m.sectionStartOffsets(), (std::vector<std::optional<double>>{0.0, 101.0, std::nullopt}));
    // A section counts as current from one point before its start, so B at 101 takes over at 100
    // but not at 99.5. C has no frame and cannot be chosen, even at 5000.
    const struct {
        double offset;
        int section;
    } cases[] = {{0, 0}, {99.5, 0}, {100, 1}, {5000, 1}};
    for (const auto& c : cases) {
        m.offset.set(c.offset);
        EXPECT_EQ(m.currentSectionIndex(), c.section) << c.offset;
    }
}

// These strings are the stored and transmitted spellings, matched exactly; an unknown one yields
// nullopt, leaving the fallback to the caller.
TEST(TeleprompterModel, RawValuesOfAlignmentsAndTransportEvents) {
    EXPECT_EQ(textAlignmentFromRawValue("center"), Alignment::center);
    EXPECT_EQ(textAlignmentFromRawValue("Center"), std::nullopt);
    EXPECT_EQ(rawValue(Alignment::trailing), "trailing");
    EXPECT_EQ(recordingTransportEventFromRawValue("restarting"), RecordingTransportEvent::restarting);
    EXPECT_EQ(recordingTransportEventFromRawValue("live"), RecordingTransportEvent::live);
    EXPECT_EQ(recordingTransportEventFromRawValue("start"), std::nullopt);
}

} // namespace
} // namespace qv
