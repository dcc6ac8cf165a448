#pragma once

#include "coreui/Bindings.h"

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>

#include <QObject>
#include <QWidget>

namespace qv {

class APIService;
class SQLiteService;
class NetworkMonitor;
class M3U8Service;
class ProjectService;
class UpdateState;
class AlertPresenter;

/// The environment of a view tree: values set on a widget are seen by it and every widget below it; the
/// nearest setter wins, and an entry nobody set reads as its key's default. Each key names its value type and
/// default.
template <class Service> struct ServiceKey {
    using Value = std::shared_ptr<Service>;
    static Value defaultValue() { return nullptr; }
};
struct ActionKey {
    using Value = std::function<void()>;
    static Value defaultValue() {
        return [] {
        };
    }
};

struct APIServiceKey : ServiceKey<APIService> {};
struct SQLiteServiceKey : ServiceKey<SQLiteService> {};
struct NetworkMonitorKey : ServiceKey<NetworkMonitor> {};
struct M3U8ServiceKey : ServiceKey<M3U8Service> {};
struct ProjectServiceKey : ServiceKey<ProjectService> {};
struct UpdateManagerKey : ServiceKey<UpdateState> {};
struct DismissPanelKey : ActionKey {};
struct RestartKey : ActionKey {};
struct ShowPanelKey : ActionKey {};
struct HidePanelKey : ActionKey {};
struct HidePanelFullKey : ActionKey {};
struct ErrorAlertTitleKey {
    using Value = std::string;
    static Value defaultValue() { return "Error"; }
};

namespace detail {
/// The entries set on one widget (a hidden child object of it).
class EnvironmentStore final : public QObject {
public:
    using QObject::QObject;
    std::map<std::type_index, std::any> values;
    static EnvironmentStore* of(const QWidget* widget, bool create);
};
} // namespace detail

/// Sets the entry of `Key` on `view`, for it and everything below it.
template <class Key> void setEnvironment(QWidget* view, typename Key::Value value) {
    detail::EnvironmentStore::of(view, true)->values[std::type_index(typeid(Key))] = std::move(value);
}

/// The entry of `Key` as `view` sees it.
template <class Key> typename Key::Value environment(const QWidget* view) {
    for (const QWidget* widget = view; widget; widget = widget->parentWidget()) {
        if (auto* store = detail::EnvironmentStore::of(widget, false)) {
            if (auto found = store->values.find(std::type_index(typeid(Key))); found != store->values.end()) {
                return std::any_cast<typename Key::Value>(found->second);
            }
        }
    }
    return Key::defaultValue();
}

/// Every entry as `view` sees it, under the names the views use.
struct EnvironmentValues {
    std::shared_ptr<APIService> apiService;
    std::shared_ptr<SQLiteService> sqliteService;
    std::shared_ptr<NetworkMonitor> networkMonitor;
    std::shared_ptr<M3U8Service> m3u8Service;
    std::shared_ptr<ProjectService> projectService;
    std::shared_ptr<UpdateState> updateManager;
    std::function<void()> dismissPanel;
    std::function<void()> restart;
    std::function<void()> showPanel;
    std::function<void()> hidePanel;
    std::function<void()> hidePanelFull;
    std::string errorAlertTitle;

    static EnvironmentValues of(const QWidget* view);
};

/// Sets the title of the error alerts of `view` and everything below it.
inline void setErrorAlertTitle(QWidget* view, std::string title) {
    setEnvironment<ErrorAlertTitleKey>(view, std::move(title));
}

/// The message an error alert shows for `error`: the description of a LocalizedError that has one (even an
/// empty one), the description of a qv::Error, otherwise "Something went wrong".
std::string errorAlertMessage(const std::exception_ptr& error);

/// Shows an alert for every error `errorState` receives, while `view` lives: the title is the
/// errorAlertTitle entry as `view` sees it when this is installed, the message is errorAlertMessage, the one
/// button "OK"; dismissing the alert clears `errorState`. Alerts go through `presenter` (the shared one when
/// null), as a sheet of `view`'s window.
void errorAware(QWidget* view, ErrorState* errorState, AlertPresenter* presenter = nullptr);

/// The one-character glyph of the sign-in title: U+30C4.
inline constexpr std::string_view logoGlyph = "\u30C4";

} // namespace qv
