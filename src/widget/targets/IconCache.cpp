/*
 * Serves application icons from memory and asks the lookup function on a miss. A map finds the
 * entry and a list keeps the order of use; each entry holds its place in the list, so both must
 * change together under the mutex.
 */
#include "widget/targets/IconCache.h"

#include <QGuiApplication>

#include "platform/ui/ApplicationIcons.h"

namespace qv {

IconCache& IconCache::shared() {
    // Allocated once and never deleted, so the raw pointer in the state handler stays valid.
    static IconCache* cache = [] {
        auto* made = new IconCache([](const std::string& bundleIdentifier) -> std::optional<QImage> {
            const std::optional<QString> location = applicationLocation(bundleIdentifier);
            if (!location) {
                return std::nullopt;
            }
            return iconForFile(*location);
        });
        // The initialiser runs only once, so the emptying is connected only if the application
        // object exists at the first call.
        if (qGuiApp != nullptr) {
            made->willResignObserver_ = QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged,
                                                         qGuiApp, [made](Qt::ApplicationState state) {
                                                             if (state != Qt::ApplicationActive) {
                                                                 made->removeAllObjects();
                                                             }
                                                         });
        }
        return made;
    }();
    return *cache;
}

IconCache::IconCache(Lookup lookup, std::size_t countLimit)
    : lookup_(std::move(lookup)), countLimit_(countLimit) {}

IconCache::~IconCache() {
    QObject::disconnect(willResignObserver_);
}

std::optional<QImage> IconCache::icon(const std::string& bundleIdentifier) {
    const std::string cacheKey = key(bundleIdentifier);
    {
        std::lock_guard lock(mutex_);
        if (auto found = entries_.find(cacheKey); found != entries_.end()) {
            // Splicing moves the node without invalidating iterators, so the stored position stays
            // right.
            order_.splice(order_.begin(), order_, found->second.position);
            return found->second.image;
        }
    }
    // Looked up without the lock: a slow lookup holds no other caller up (two may look one icon up at once).
    std::optional<QImage> image = lookup_(bundleIdentifier);
    if (!image) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    // Another caller may have stored this icon during the unlocked lookup. Only the image is
    // replaced then; a second list node for the key would break the pairing of list and map.
    if (auto found = entries_.find(cacheKey); found != entries_.end()) {
        found->second.image = *image;
        return image;
    }
    order_.push_front(cacheKey);
    entries_.emplace(cacheKey, Entry{*image, order_.begin()});
    // With a limit of 100, the 101st icon drops the one at the back. The map entry goes first
    // because its key is read from that list node.
    while (entries_.size() > countLimit_) {
        entries_.erase(order_.back());
        order_.pop_back();
    }
    return image;
}

void IconCache::removeAllObjects() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    order_.clear();
}

std::size_t IconCache::count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

} // namespace qv
