/*
 * Stores values on widgets through a child object and turns reported errors into alerts. A lookup
 * climbs from a widget through its parents, asking each for its store, and ends at the key's
 * default. The error hook reads its title through that lookup once, then reacts to each change of
 * the error state.
 */
#include "coreui/Environment.h"

#include "platform/base/Error.h"
#include "platform/ui/AlertPresenter.h"

#include <QPointer>

namespace qv {

namespace detail {

EnvironmentStore* EnvironmentStore::of(const QWidget* widget, bool create) {
    for (QObject* child : widget->children()) {
        // The store class has no Q_OBJECT macro, so dynamic_cast, not qobject_cast, picks it out.
        if (auto* store = dynamic_cast<EnvironmentStore*>(child)) {
            return store;
        }
    }
    // The widget becomes the store's parent and deletes it. Lookups pass `create` false, so
    // reading adds no children.
    return create ? new EnvironmentStore(const_cast<QWidget*>(widget)) : nullptr;
}

} // namespace detail

EnvironmentValues EnvironmentValues::of(const QWidget* view) {
    // The values must follow the member order of the struct: the five actions share one type, so a
    // swap would still compile.
    return {environment<APIServiceKey>(view),     environment<SQLiteServiceKey>(view),
            environment<NetworkMonitorKey>(view), environment<M3U8ServiceKey>(view),
            environment<ProjectServiceKey>(view), environment<UpdateManagerKey>(view),
            environment<DismissPanelKey>(view),   environment<RestartKey>(view),
            environment<ShowPanelKey>(view),      environment<HidePanelKey>(view),
            environment<HidePanelFullKey>(view),  environment<ErrorAlertTitleKey>(view)};
}

std::string errorAlertMessage(const std::exception_ptr& error) {
    static const std::string kFallback = "Something went wrong";
    if (!error) {
        return kFallback;
    }
    try {
        std::rethrow_exception(error);
    } catch (const LocalizedError& localized) {
        return localized.errorDescription().value_or(kFallback);
    } catch (const Error& platformError) {
        return platformError.description();
    } catch (...) {
        return kFallback;
    }
}

void errorAware(QWidget* view, ErrorState* errorState, AlertPresenter* presenter) {
    const std::string title = environment<ErrorAlertTitleKey>(view);
    // Both lambdas share this flag, so changes arriving while an alert is up open no second one.
    // It is lowered before the state is cleared.
    auto showing = std::make_shared<bool>(false);
    QObject::connect(errorState, &ErrorState::changed, view, [=, view = QPointer<QWidget>(view)] {
        if (!errorState->hasError() || *showing || !view) {
            return;
        }
        *showing = true;
        AlertPresenter& alerts = presenter ? *presenter : AlertPresenter::shared();
        Alert alert{title, errorAlertMessage(errorState->error()), Alert::Style::warning, {"OK"}};
        QPointer<ErrorState> state(errorState);
        alerts.present(alert, view->window(), [state, showing](int) {
            *showing = false;
            if (state) {
                state->clear();
            }
        });
    });
}

} // namespace qv
