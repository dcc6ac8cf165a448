/*
 * Keeps a table of the displays the capture inventory reports and passes copies of it to
 * observers. Each public coroutine hops to the strand first and the private helpers check that
 * they are on it, so the table, its timestamps and the observers need no lock. A display change
 * marks the table stale; after the settle delay refreshIfStale() starts an enumeration through
 * startDisplayUpdate(), whose result is applied only if no later change has come in.
 */
#include "widget/targets/DisplayManager.h"

#include "platform/async/Cancellation.h"
#include "platform/async/Hop.h"
#include "platform/async/Sleep.h"
#include "widget/targets/RectGeometry.h"

namespace qv {

std::shared_ptr<DisplayManager> DisplayManager::create(std::shared_ptr<const CaptureInventory> inventory,
                                                       ShareableContentProvider& changeNotices,
                                                       ScreenList screens, Executor& underlying,
                                                       Executor& mainExecutor, Clock& clock) {
    // The constructor is private, out of reach of std::make_shared, so the object is made with a
    // plain new.
    std::shared_ptr<DisplayManager> manager(
        new DisplayManager(std::move(inventory), std::move(screens), underlying, mainExecutor, clock));
    // The manager owns the subscription, so a strong pointer in its callback would keep the
    // manager alive for ever. The weak pointer also needs the shared pointer to exist, which is
    // why subscribing happens here and not in the constructor.
    std::weak_ptr<DisplayManager> weak = manager;
    manager->changeSubscription_ = changeNotices.subscribe([weak](ShareableContentChange change) {
        if (change != ShareableContentChange::displays) {
            return;
        }
        if (auto self = weak.lock()) {
            detach(self->underlying_, [self]() -> Task<void> { co_await self->handleDisplayChange(); });
        }
    });
    return manager;
}

DisplayManager::DisplayManager(std::shared_ptr<const CaptureInventory> inventory, ScreenList screens,
                               Executor& underlying, Executor& mainExecutor, Clock& clock)
    : inventory_(std::move(inventory)), screens_(std::move(screens)), underlying_(underlying),
      mainExecutor_(mainExecutor), clock_(clock), executor_(underlying, "DisplayManager") {}

DisplayManager::~DisplayManager() {
    // Tasks that still run hold the manager, so none is left here but the settle timer, which holds it
    // weakly.
    if (displayChangeDebounceTask_.valid()) {
        displayChangeDebounceTask_.cancel();
    }
}

Task<void> DisplayManager::updateDisplayCache() {
    co_await hop(executor_);
    std::optional<std::string> failure;
    try {
        Freshness freshness{std::chrono::seconds(10), true, std::nullopt};
        CaptureEnvironment environment = co_await inventory_->environment(freshness);
        applyDisplays(environment.displays);
    } catch (const std::exception& e) {
        // A failed enumeration leaves the table and lastUpdateTime_ untouched: lookups go on with
        // the old displays, and staleness is still judged by the last success.
        failure = e.what();
    }
    if (failure) {
        logger_.error("[DisplayManager] Failed to update display cache: " + *failure);
    }
}

Task<void> DisplayManager::reenumerateDisplays(Instant notBefore) {
    co_await hop(executor_);
    std::optional<std::string> failure;
    try {
        Freshness freshness{Clock::Duration(0), false, notBefore};
        CaptureEnvironment environment = co_await inventory_->environment(freshness);
        applyDisplays(environment.displays);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        logger_.error("[DisplayManager] Re-enumeration failed: " + *failure);
    }
}

Task<std::optional<Display>> DisplayManager::display(Point point) {
    co_await hop(executor_);
    // The answer below comes from the table as it is now. Before the first enumeration is applied
    // the table is empty, so even a point on a screen gives none.
    refreshIfStale();
    for (const ScreenDescription& screen : screens_()) {
        if (!rectContainsPoint(screen.frame, point)) {
            continue;
        }
        // The first screen that contains the point decides. If it has no identifier, or one the
        // table lacks, the search ends with none and does not go on to a later, overlapping
        // screen.
        if (!screen.displayID) {
            co_return std::nullopt;
        }
        auto found = displayCache_.find(*screen.displayID);
        if (found == displayCache_.end()) {
            co_return std::nullopt;
        }
        co_return found->second;
    }
    co_return std::nullopt;
}

Task<DisplayManager::ObserverId> DisplayManager::addObserver(Observer observer) {
    co_await hop(executor_);
    ObserverId id = ++nextObserverId_;
    observers_.emplace(id, observer);
    auto self = shared_from_this();
    // A separate task makes the first call, so the identifier returns without waiting for it. Only
    // the new observer is notified here; if the table was stale, it hears again with the others
    // once the refresh is applied.
    detach(underlying_, [self, observer]() -> Task<void> {
        co_await hop(self->executor_);
        self->refreshIfStale();
        self->notify({observer});
    });
    co_return id;
}

Task<void> DisplayManager::removeObserver(ObserverId id) {
    co_await hop(executor_);
    observers_.erase(id);
}

Task<void> DisplayManager::handleDisplayChange() {
    co_await hop(executor_);
    // Moving this instant forward outdates a refresh that is still running, because
    // isRefreshCurrent() compares against it.
    lastDisplayChangeAt_ = clock_.continuousNow();
    // Without this reset a table applied moments ago would count as fresh and the change would go
    // unread for up to 30 s. The entries themselves stay, so lookups still work meanwhile.
    lastUpdateTime_.reset();
    notify(observerList());

    // Each change restarts the timer: changes at 0, 0.4 and 0.9 s lead to one timed refresh at
    // about 1.9 s. A display() call or a new observer in between can start one sooner.
    if (displayChangeDebounceTask_.valid()) {
        displayChangeDebounceTask_.cancel();
    }
    // Held weakly so that a pending timer does not prolong the manager's life. The clock is passed
    // separately because the sleep runs without a hold on the manager, so it must outlive the
    // timer.
    std::weak_ptr<DisplayManager> weak = weak_from_this();
    Clock* clock = &clock_;
    displayChangeDebounceTask_ = spawn(underlying_, [weak, clock]() -> Task<void> {
        try {
            co_await sleepFor(*clock, kDisplayChangeSettle);
        } catch (const CancellationError&) {
            co_return;
        }
        if (auto self = weak.lock()) {
            co_await hop(self->executor_);
            self->refreshIfStale();
        }
    });
}

void DisplayManager::refreshIfStale() {
    onStrand_.check();
    // The comparison is strict: a table 29 s old is kept, one exactly 30 s old is refreshed.
    if (lastUpdateTime_ && clock_.continuousNow() - *lastUpdateTime_ < kCacheValidity) {
        return;
    }
    // A running refresh that already answers the latest change is left to finish, so repeated
    // lookups on a stale table do not start one enumeration each.
    if (activeRefresh_ && isRefreshCurrent(activeRefresh_->changedAt)) {
        return;
    }
    startDisplayUpdate();
}

// Compares the change a refresh started from with the latest one. Before any change every refresh
// is current; with the latest change at 8 s, one started from a change at 5 s, or from none, is
// not.
bool DisplayManager::isRefreshCurrent(std::optional<Instant> changedAt) const {
    onStrand_.check();
    if (!lastDisplayChangeAt_) {
        return true;
    }
    return changedAt && *changedAt >= *lastDisplayChangeAt_;
}

void DisplayManager::startDisplayUpdate() {
    onStrand_.check();
    if (displayUpdateTask_.valid()) {
        displayUpdateTask_.cancel();
    }
    std::uint64_t generation = ++refreshGeneration_;
    std::optional<Instant> changedAt = lastDisplayChangeAt_;
    activeRefresh_ = ActiveRefresh{generation, changedAt};
    auto self = shared_from_this();
    displayUpdateTask_ = spawn(underlying_, [self, generation, changedAt]() -> Task<void> {
        std::optional<CaptureEnvironment> environment;
        std::optional<std::string> failure;
        try {
            // Passing the change as the lower bound keeps out an enumeration begun before it,
            // which could still list the old displays.
            Freshness freshness{Clock::Duration(0), false, changedAt};
            environment = co_await self->inventory_->environment(freshness);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // The enumeration was awaited outside the strand, so the hop must come before the table or
        // activeRefresh_ is touched.
        co_await hop(self->executor_);
        if (failure) {
            self->logger_.error("[DisplayManager] Failed to update display cache: " + *failure);
        } else if (!isCancelled() && self->isRefreshCurrent(changedAt)) {
            self->applyDisplays(environment->displays);
            self->notify(self->observerList());
        }
        // A superseded refresh can end after its successor has started. Comparing generations
        // keeps it from erasing the successor's record, without which refreshIfStale() would start
        // yet another.
        if (self->activeRefresh_ && self->activeRefresh_->generation == generation) {
            self->activeRefresh_.reset();
        }
    });
}

void DisplayManager::applyDisplays(const std::vector<Display>& displays) {
    onStrand_.check();
    // The table is replaced as a whole, so a display that was unplugged disappears. If an
    // identifier occurs twice, the later entry wins.
    displayCache_.clear();
    for (const Display& display : displays) {
        displayCache_.insert_or_assign(display.displayID, display);
    }
    lastUpdateTime_ = clock_.continuousNow();
}

std::vector<DisplayManager::Observer> DisplayManager::observerList() const {
    onStrand_.check();
    std::vector<Observer> list;
    for (const auto& [id, observer] : observers_) {
        list.push_back(observer);
    }
    return list;
}

void DisplayManager::notify(std::vector<Observer> observers) {
    onStrand_.check();
    std::vector<Display> displays;
    for (const auto& [id, display] : displayCache_) {
        displays.push_back(display);
    }
    // The closure carries its own copies, so the main executor never reads the strand's maps. An
    // observer removed after this post still receives this call.
    mainExecutor_.post([observers = std::move(observers), displays = std::move(displays)] {
        for (const Observer& observer : observers) {
            observer(displays);
        }
    });
}

} // namespace qv
