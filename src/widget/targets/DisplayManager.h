#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/foundation/QuorviaLogger.h"
#include "platform/async/Clock.h"
#include "platform/async/SequenceChecker.h"
#include "platform/async/SerialExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/Task.h"
#include "platform/capture/ShareableContent.h"
#include "widget/targets/CaptureEnvironment.h"
#include "widget/targets/Screens.h"

namespace qv {

/// The keeper of the desktop's displays by identifier: answers which display lies under a point, keeps its
/// table fresh within 30 s, re-enumerates 1 s after a burst of display changes settles, and tells observers
/// (on the main executor) which displays exist. Refreshes are numbered; one that no longer answers the
/// latest display change finishes without touching the table.
///
/// An actor: every operation runs on its strand. Ages are measured on the continuous clock, so a changed
/// wall clock neither freezes nor hastens a refresh. Made with create(); change notices hold it weakly.
class DisplayManager : public std::enable_shared_from_this<DisplayManager> {
public:
    using Observer = std::function<void(const std::vector<Display>&)>;
    using ObserverId = std::uint64_t;
    using Instant = Clock::ContinuousTime;

    static std::shared_ptr<DisplayManager> create(std::shared_ptr<const CaptureInventory> inventory,
                                                  ShareableContentProvider& changeNotices, ScreenList screens,
                                                  Executor& underlying, Executor& mainExecutor, Clock& clock);
    ~DisplayManager();

    /// Applies an enumeration up to 10 s old (stale allowed); observers are not told.
    Task<void> updateDisplayCache();
    /// Applies an enumeration begun at or after `notBefore`; observers are not told.
    Task<void> reenumerateDisplays(Instant notBefore);
    /// The display of the first screen that contains `point`, when the table holds it. May start a refresh
    /// in the background but never waits for one.
    Task<std::optional<Display>> display(Point point);
    /// Registers `observer`; it is called once soon with the table, then after every applied refresh and at
    /// every display change.
    Task<ObserverId> addObserver(Observer observer);
    Task<void> removeObserver(ObserverId id);
    /// A display change: observers hear at once with the table as it is; a refresh follows 1 s after the
    /// last change of a burst.
    Task<void> handleDisplayChange();

    static constexpr Clock::Duration kCacheValidity = std::chrono::seconds(30);
    static constexpr Clock::Duration kDisplayChangeSettle = std::chrono::seconds(1);

private:
    struct ActiveRefresh {
        std::uint64_t generation = 0;
        std::optional<Instant> changedAt;
    };

    DisplayManager(std::shared_ptr<const CaptureInventory> inventory, ScreenList screens,
                   Executor& underlying, Executor& mainExecutor, Clock& clock);

    // On the strand.
    void refreshIfStale();
    bool isRefreshCurrent(std::optional<Instant> changedAt) const;
    void startDisplayUpdate();
    void applyDisplays(const std::vector<Display>& displays);
    void notify(std::vector<Observer> observers);
    std::vector<Observer> observerList() const;

    std::shared_ptr<const CaptureInventory> inventory_;
    ScreenList screens_;
    Executor& underlying_;
    Executor& mainExecutor_;
    Clock& clock_;
    SerialExecutor executor_;
    // Debug builds stop when the table is touched off the strand.
    SequenceChecker onStrand_{executor_};
    QuorviaLogger logger_{"DisplayManager"};
    ShareableContentSubscription changeSubscription_;

    // Confined to executor_.
    std::map<std::uint32_t, Display> displayCache_;
    std::optional<Instant> lastUpdateTime_; // none: never, so stale
    TaskHandle<void> displayUpdateTask_;
    std::optional<Instant> lastDisplayChangeAt_;
    std::optional<ActiveRefresh> activeRefresh_;
    std::uint64_t refreshGeneration_ = 0;
    TaskHandle<void> displayChangeDebounceTask_;
    std::map<ObserverId, Observer> observers_;
    ObserverId nextObserverId_ = 0;
};

} // namespace qv
