#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <QImage>
#include <QMetaObject>

namespace qv {

/// Application icons by bundle identifier, for the picker's selection label. Emptied whenever the application
/// stops being the active one, so an icon that changed on disk shows anew at the next pick. Holds at most
/// `countLimit` icons (the least recently used go first). Thread-safe; the real lookup needs the main thread.
class IconCache {
public:
    /// The icon of an installed application, or none when the desktop does not know it.
    using Lookup = std::function<std::optional<QImage>(const std::string& bundleIdentifier)>;
    static constexpr std::size_t kCountLimit = 100;

    /// The process's cache over the desktop's application entries; empties itself when the application
    /// resigns active.
    static IconCache& shared();

    explicit IconCache(Lookup lookup, std::size_t countLimit = kCountLimit);
    ~IconCache();
    IconCache(const IconCache&) = delete;
    IconCache& operator=(const IconCache&) = delete;

    /// The application's icon, looked up on a miss. An application the desktop does not know gives none and
    /// is not remembered, so the next call asks again.
    std::optional<QImage> icon(const std::string& bundleIdentifier);
    /// What the application's resigning active does: forgets every icon.
    void removeAllObjects();
    std::size_t count() const;

    /// The cache key of an application: "bundle:" and the identifier as it stands.
    static std::string key(const std::string& bundleIdentifier) { return "bundle:" + bundleIdentifier; }

private:
    using Order = std::list<std::string>; // most recently used first
    struct Entry {
        QImage image;
        Order::iterator position;
    };

    Lookup lookup_;
    std::size_t countLimit_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    Order order_;
    QMetaObject::Connection willResignObserver_;
};

} // namespace qv
