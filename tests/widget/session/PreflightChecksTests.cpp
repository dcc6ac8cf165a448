/*
 * Runs PreflightChecks against a made-up Machine and checks whether a take may start, which
 * warning appears and which probes were read. Each check() builds new checks from probes that read
 * the Machine when called, while a scripted presenter answers the alerts. The tests pin the order
 * of the problems: a missing permission stops everything, then at most one warning is shown, the
 * strongest. Because the fixture keeps its counters, defaults and shown alerts between calls,
 * tests that call check() repeatedly have to reset or compare them.
 */
#include "SessionTestSupport.h"

#include "core/foundation/Globals.h"
#include "platform/base/UserDefaults.h"
#include "widget/session/PreflightChecks.h"

namespace qv::session_test {
namespace {

// Memory is counted in powers of two and disk space in powers of ten, so the two units must not be
// swapped.
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::int64_t kGB = 1'000'000'000;

// The machine as the probes see it.
struct Machine {
    // The initial values describe a machine that raises no warning, so a test changes only what it
    // is about.
    bool permitted = true;
    ThermalState thermal = ThermalState::nominal;
    double cpuPercent = 10;
    bool cpuReadable = true;
    MemoryStatus memory{2345, "normal"};
    StorageDiagnostics storage{500 * kGB, 300 * kGB, 300 * kGB, 300 * kGB, 0, std::nullopt};
    std::uint64_t physicalMemory = 16 * kGiB;
    bool camera = false;
    bool microphone = false;
    // Left empty, check() doesn't touch the stored default. It can hold something other than a
    // Boolean, which one test relies on.
    std::optional<DefaultsValue> systemSound;
};

class PreflightChecksTest : public ManualWorld {
protected:
    Machine machine;
    int thermalReads = 0;
    int cpuReads = 0;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    RecordingAlerts alerts{&presenter, [this](const std::string& url) { opened.push_back(url); },
                           [] {
                               // There is no widget window here, so the alerts get no parent.
                               return nullptr;
                           }};

    // The lambdas capture the fixture, so changes to machine made after this call still take
    // effect. The defaults are passed as a plain pointer and have to outlive the probes.
    PreflightProbes probes() {
        PreflightProbes p;
        p.screenCaptureAccess = [this] {
            return machine.permitted;
        };
        p.thermalState = [this] {
            ++thermalReads;
            return machine.thermal;
        };
        p.cpuTicks = [this] {
            // 1000 ticks pass between the two reads; the idle share follows the wanted load.
            ++cpuReads;
            if (!machine.cpuReadable) {
                return CPUTicks{0, 0, true};
            }
            // For a load of 90 the idle share is 1000 * 10 / 100 = 100 ticks, so 900 of the 1000
            // ticks between the reads were busy.
            const auto idle = static_cast<std::uint64_t>(1000 * (100 - machine.cpuPercent) / 100);
            // Odd reads give the starting figures and even reads the later ones, so a measurement
            // has to begin with cpuReads even. A failed first read leaves it at 1, which is why
            // the table test sets it back to 0 for each case.
            return cpuReads % 2 == 1 ? CPUTicks{10'000, 5'000, false} : CPUTicks{11'000, 5'000 + idle, false};
        };
        p.memoryStatus = [this] {
            return machine.memory;
        };
        p.storage = [this](double) -> Task<StorageDiagnostics> {
            co_return machine.storage;
        };
        p.physicalMemory = [this] {
            return machine.physicalMemory;
        };
        p.isAppleSilicon = [] {
            return false;
        };
        p.cameraSelected = [this]() -> Task<bool> {
            co_return machine.camera;
        };
        p.microphoneSelected = [this]() -> Task<bool> {
            co_return machine.microphone;
        };
        p.defaults = defaults.get();
        return p;
    }

    bool check() {
        // Remembered so that warningShown() can tell this check's alert from those of earlier
        // checks in the same test.
        shownBefore = presenter.shown().size();
        if (machine.systemSound) {
            defaults->set("systemSound", *machine.systemSound);
        }
        PreflightChecks checks(alerts, probes());
        return run(checks.runPreflightChecks());
    }
    /// The text of the alert the last check() showed, if it showed one.
    std::optional<std::string> warningShown() const {
        const auto shown = presenter.shown();
        if (shown.size() == shownBefore) {
            return std::nullopt;
        }
        // Also fails the test if one check showed more than a single alert.
        EXPECT_EQ(shown.size(), shownBefore + 1);
        return shown.back().alert.informativeText;
    }
    std::size_t shownBefore = 0;
};

TEST_F(PreflightChecksTest, AMissingPermissionBlocksTheTakeAndOpensNothing) {
    machine.permitted = false;
    // A second problem is present on purpose: with thermalReads still 0 at the end, the test
    // proves that the missing permission ended the checks before heat was looked at.
    machine.thermal = ThermalState::critical;
    presenter.script("OK");
    EXPECT_FALSE(check());
    EXPECT_TRUE(logs.contains(LogLevel::error, "RecordingController",
                              "[RecordingController] Pre-flight: screen recording permission not granted — "
                              "aborting start"));
    EXPECT_EQ(presenter.shown().at(0).alert.messageText, "Quorvia needs permission to record your screen");
    EXPECT_TRUE(opened.empty()) << "no settings pane grants it on this desktop";
    EXPECT_EQ(thermalReads, 0) << "nothing else is checked";
}

TEST_F(PreflightChecksTest, AtMostOneWarningIsShownTheStrongestProblemWins) {
    const std::string hot =
        "Your computer is running hot. Recording now may result in poor performance or quality issues.";
    const std::string busy =
        "Your CPU is under heavy load. Consider closing some applications before recording.";
    const std::string lowMemory = "You are low on available memory, this may impact recording";
    const std::string lowDisk =
        "The disk that holds your recordings has less than 20 GB of usable free space. A recording stops "
        "mid-session if free space runs out, and a disk that is read-only or out of file slots has none "
        "usable however much it shows free. Free up space before recording — see Learn More for what "
        "counts and how to check.";
    const std::string hidden =
        "The disk that holds your recordings reports plenty of free space, but a large amount of it is "
        "hidden storage that isn't usable right now — this can interrupt recordings. See Learn More to "
        "reclaim it.";
    const std::string stopHelp(Globals::recordingsStopHelpURL);
    const std::string diskHelp(Globals::freeDiskSpaceHelpURL);
    struct Case {
        const char* name;
        std::function<void(Machine&)> setUp;
        std::optional<std::string> warning;
        std::string link;
        // Shows how far the checks got: 2 for a full measurement, 1 when the first read failed,
        // and 0 when a stronger problem made sampling needless.
        int cpuReads;
    };
    // Together the cases fix the order: low disk space, then critical memory, then heat, and only
    // after those is the CPU sampled. Warnings about the CPU or hidden storage therefore come with
    // two reads.
    const std::vector<Case> cases{
        {"all well", [](Machine&) {}, std::nullopt, "", 2},
        {"busy CPU", [](Machine& m) { m.cpuPercent = 90; }, busy, stopHelp, 2},
        {"78 % is not over", [](Machine& m) { m.cpuPercent = 78; }, std::nullopt, "", 2},
        {"unreadable CPU", [](Machine& m) { m.cpuReadable = false; }, std::nullopt, "", 1},
        {"hot and busy: the CPU is not sampled",
         [](Machine& m) {
             // Heat alone is enough to warn, so the 95 % load is never measured.
             m.thermal = ThermalState::serious;
             m.cpuPercent = 95;
         },
         hot, stopHelp, 0},
        {"critical memory beats heat",
         [](Machine& m) {
             m.thermal = ThermalState::critical;
             m.memory = {40, "critical"};
         },
         lowMemory, stopHelp, 0},
        {"warning memory says nothing",
         [](Machine& m) {
             // Only "critical" memory leads to an alert; the "warning" level lets the take start
             // in silence.
             m.memory = {99, "warning"};
         },
         std::nullopt, "", 2},
        {"15 GB usable beats heat",
         [](Machine& m) {
             // Heat, critical memory and low disk space hold at once; 15 GB is under the 20 GB
             // limit, and the disk is what the user hears about.
             m.thermal = ThermalState::serious;
             m.memory = {40, "critical"};
             m.storage.realFreeBytes = 15 * kGB;
         },
         lowDisk, diskHelp, 0},
        {"hidden space over 40 %",
         [](Machine& m) { m.storage = {500 * kGB, 250 * kGB, 30 * kGB, 25 * kGB, 0, std::nullopt}; }, hidden,
         diskHelp, 2},
        {"a container figure wins over the headline",
         [](Machine& m) {
             // The figures of the previous case plus a container figure of 10 GB. Measured from
             // the 250 GB headline, at least 220 of 500 GB (44 %) would be out of reach, which is
             // over 40 %; measured from 10 GB there is no such gap, so no warning appears.
             m.storage = {500 * kGB, 250 * kGB, 30 * kGB, 25 * kGB, 0, std::optional<std::int64_t>(10 * kGB)};
         },
         std::nullopt, "", 2},
        {"capacity unreadable", [](Machine& m) { m.storage = {}; }, std::nullopt, "", 2},
        {"16 GiB with four sources",
         [](Machine& m) {
             // With the screen these make four sources, but 16 GiB is enough memory for the
             // advisory to stay quiet.
             m.camera = true;
             m.microphone = true;
             m.systemSound = true;
         },
         std::nullopt, "", 2},
    };
    for (const Case& c : cases) {
        machine = Machine{};
        // A new Machine doesn't clear the defaults store, so a value set by an earlier case would
        // otherwise still count as a source.
        defaults->remove("systemSound");
        c.setUp(machine);
        cpuReads = 0;
        // An answer is scripted only where an alert is expected, so none is left over for a later
        // case.
        if (c.warning) {
            presenter.script("Cancel");
        }
        const bool answer = check();
        // A case with a warning is answered with Cancel and must refuse the take; a case without
        // one must allow it.
        EXPECT_EQ(answer, !c.warning) << c.name;
        EXPECT_EQ(warningShown(), c.warning) << c.name;
        EXPECT_EQ(cpuReads, c.cpuReads) << c.name;
        if (c.warning) {
            EXPECT_EQ(presenter.shown().back().alert.buttons.back(), "Learn More") << c.name;
            // The same problem is checked twice more: Learn More opens the link and still refuses
            // the take, while Continue Anyway allows it.
            presenter.script("Learn More");
            opened.clear();
            EXPECT_FALSE(check()) << c.name;
            EXPECT_EQ(opened, std::vector<std::string>{c.link}) << c.name;
            presenter.script("Continue Anyway");
            EXPECT_TRUE(check()) << c.name;
        }
    }
}

TEST_F(PreflightChecksTest, TheMemoryCheckIsLoggedAndLeftToTheRemoteBreadcrumbs) {
    machine.memory = {2345, "normal"};
    EXPECT_TRUE(check());
    EXPECT_TRUE(logs.contains(LogLevel::info, "RecordingController",
                              "[RecordingController] Memory check: 2345 normal"));
}

TEST_F(PreflightChecksTest, ALowMemoryMachineIsWarnedAboutThreeOrMoreSources) {
    machine.physicalMemory = 8 * kGiB;
    // The screen always counts, so the microphone makes two sources, one short of the warning.
    machine.microphone = true;
    EXPECT_TRUE(check());
    EXPECT_TRUE(logs.contains(
        "[RecordingController] memory advisory: ramGB=8 sources=2 — below threshold, no warning"));
    EXPECT_FALSE(warningShown());

    // "systemSound" counts only as a Boolean.
    machine.systemSound = std::string("true");
    EXPECT_TRUE(check());

    // Screen, microphone and camera make three. The text value "true" is still stored, and the
    // logged sources=3 shows that it isn't counted.
    machine.camera = true;
    presenter.script("Cancel");
    EXPECT_FALSE(check());
    EXPECT_TRUE(logs.contains(
        "[RecordingController] memory advisory: ramGB=8 sources=3 appleSilicon=false — warning user"));
    EXPECT_EQ(warningShown(),
              "This computer has 8 GB of memory and you're recording 3 sources at once (screen, camera, "
              "microphone, system audio). On lower-memory computers that can lead to dropped frames — or the "
              "system stopping the recording. Consider recording fewer sources for a more reliable result.");
}

TEST_F(PreflightChecksTest, TheCPULoadIsMeasuredOverTwoTenthsOfASecondOfTheClock) {
    // Gives 750 idle ticks out of 1000, which is the 25.0 expected at the end.
    machine.cpuPercent = 25;
    PreflightChecks checks(alerts, probes());
    auto handle = spawn(executor, checks.sampleCPULoad());
    // Lets the task take its first reading and start waiting before the clock moves.
    executor.runUntilIdle();
    clock.advance(std::chrono::milliseconds(199), executor);
    EXPECT_FALSE(handle.isDone());
    clock.advance(std::chrono::milliseconds(1), executor);
    ASSERT_TRUE(handle.isDone());
    EXPECT_DOUBLE_EQ(*handle.get(), 25.0);
}

} // namespace
} // namespace qv::session_test
