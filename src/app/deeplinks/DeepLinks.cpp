/*
 * Routes the program's own links. Accepting a link only starts a task on the main executor; that
 * task offers the link to the sign-in code, then acts on its host if the flow state allows.
 * Opening a workspace checks the linked id against the fetched list and asks the user before
 * storing it. Each awaited call may resume elsewhere, so the code hops back to the main thread
 * before touching state or windows.
 */
#include "app/deeplinks/DeepLinks.h"

#include "authentication/SchemeLink.h"
#include "core/api/URLText.h"
#include "core/foundation/Preferences.h"
#include "core/model/BackendRecords.h"
#include "coreui/WindowID.h"
#include "platform/async/Hop.h"
#include "platform/async/MainExecutor.h"
#include "platform/base/Error.h"
#include "platform/ui/AlertPresenter.h"

#include <QWidget>

#include <stdexcept>

namespace qv {

namespace {

/// The first "workspace_id" item's value; an empty value is an id, a bare name or none is not.
std::optional<std::string> workspaceIdOf(std::string_view url) {
    // The first item of that name ends the search: "workspace_id=a&workspace_id=b" gives "a".
    for (const auto& item : queryItems(url)) {
        if (item.name == "workspace_id") {
            return item.value;
        }
    }
    return std::nullopt;
}

} // namespace

DeepLinkRouter::DeepLinkRouter(Dependencies dependencies) : deps_(std::move(dependencies)) {
    // Checked once here, so the routing code can call these without testing them. The alerts and
    // defaults may be null and are resolved on use.
    if (!deps_.authentication || !deps_.api || !deps_.isWidgetState || !deps_.openUploadsWindow) {
        throw std::invalid_argument("DeepLinkRouter is missing a dependency");
    }
    if (!deps_.bringWidgetForward) {
        deps_.bringWidgetForward = [] {
            raiseWindow(WindowID::main);
        };
    }
}

bool DeepLinkRouter::isOwnScheme(std::string_view url) {
    auto link = parseSchemeLink(url);
    return link && (link->scheme == "quorvia" || link->scheme == "quorviadev");
}

bool DeepLinkRouter::openURL(std::string url) {
    if (!isOwnScheme(url)) {
        return false;
    }
    // Spawned before the lock is taken, so the mutex guards only the stored handle and is not held
    // while the task starts.
    auto handle = spawn(MainExecutor::get(), route(std::move(url)));
    std::lock_guard lock(mutex_);
    lastTask_ = std::move(handle);
    return true;
}

std::optional<TaskHandle<void>> DeepLinkRouter::lastTask() const {
    std::lock_guard lock(mutex_);
    return lastTask_;
}

Task<void> DeepLinkRouter::route(std::string url) {
    co_await onMain();
    co_await deps_.authentication->handleAuthURL(url);
    co_await onMain();
    // Read after the sign-in step, so a state change made by that step counts for this same link.
    if (!deps_.isWidgetState()) {
        co_return;
    }
    const auto link = parseSchemeLink(url);
    if (!link || !link->host) {
        co_return;
    }
    if (*link->host == "open") {
        co_await openWorkspace(std::move(url));
    } else if (*link->host == "uploads") {
        deps_.openUploadsWindow();
    }
}

Task<void> DeepLinkRouter::openWorkspace(std::string url) {
    UserDefaults& defaults = deps_.defaults != nullptr ? *deps_.defaults : UserDefaults::standard();
    const auto id = workspaceIdOf(url);
    const auto selected = savedWorkspace<Workspace>(defaults);
    // With no id, or with the workspace already selected, the list is not fetched and no question
    // is asked.
    if (!id || (selected && selected->id == *id)) {
        deps_.bringWidgetForward();
        co_return;
    }

    std::optional<WorkspaceContainer> list;
    std::exception_ptr failure;
    try {
        list = co_await deps_.api->fetchQuorviaWorkspaces();
    } catch (...) {
        // A catch block cannot contain co_await, so the exception is kept and handled after the
        // hop to the main thread.
        failure = std::current_exception();
    }
    co_await onMain();
    if (failure) {
        logger_.log("[ProjectService] failed to check workspaces " + describeError(failure));
        deps_.bringWidgetForward();
        co_return;
    }
    std::optional<Workspace> found;
    // The list has a value here, since a failed fetch has already returned.
    for (const auto& workspace : list->Workspaces) {
        if (workspace.id == *id) {
            found = workspace;
            break;
        }
    }
    if (!found) {
        logger_.log("[ProjectService] workspace check: " + *id + ", invalid.");
        deps_.bringWidgetForward();
        co_return;
    }

    AlertPresenter& alerts = deps_.alerts != nullptr ? *deps_.alerts : AlertPresenter::shared();
    Alert alert;
    alert.messageText = "Switch Workspace";
    alert.informativeText = "Would you like to switch to this Workspace?";
    alert.style = Alert::Style::warning;
    alert.buttons = {"Switch", "Cancel"};
    const int answer = co_await alerts.ask(std::move(alert));
    co_await onMain();
    // Cancel is the second button; it leaves the stored workspace unchanged and does not bring the
    // widget forward.
    if (answer == kAlertSecondButtonReturn) {
        co_return;
    }
    // Stored under the signed-in user's key; with nobody signed in nothing is stored.
    saveWorkspace(*found, defaults);
    deps_.bringWidgetForward();
}

} // namespace qv
