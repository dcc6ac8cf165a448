/*
 * Checks an incoming sign-in link, asks the user when the link was not expected, and exchanges it
 * for a session. handleAuthURL validates the link on the main executor, reads the stored account
 * on a pool thread and then spawns signIn, which does the exchange and publishes the result
 * through isAuthenticated_. Both suspend while an alert is open, so no thread is blocked by a
 * question. The object must be owned by a shared_ptr, since handleAuthURL calls shared_from_this.
 * signInMutex_ guards the handle of the latest sign-in task.
 */
#include "authentication/AuthenticationDataSource.h"

#include "authentication/SchemeLink.h"
#include "coreui/WindowID.h"
#include "platform/async/Hop.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/RunBlocking.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Error.h"
#include "platform/ui/AlertPresenter.h"

#include <QWidget>

#include <stdexcept>

namespace qv {

namespace {

struct SignedInUser {
    std::optional<std::string> userId;
    UserInfo info;
};

} // namespace

// Uses new because std::make_shared cannot reach the private constructor.
std::shared_ptr<AuthenticationDataSource> AuthenticationDataSource::create(Dependencies dependencies) {
    return std::shared_ptr<AuthenticationDataSource>(new AuthenticationDataSource(std::move(dependencies)));
}

// Throws std::invalid_argument on a null API, so the other methods dereference api_ without a
// check.
AuthenticationDataSource::AuthenticationDataSource(Dependencies dependencies)
    : api_(dependencies.api != nullptr
               ? std::move(dependencies.api)
               : throw std::invalid_argument("AuthenticationDataSource needs the API")),
      alerts_(dependencies.alerts), bringWidgetForward_(std::move(dependencies.bringWidgetForward)) {
    if (!bringWidgetForward_) {
        bringWidgetForward_ = [] {
            raiseWindow(WindowID::main);
        };
    }
    // The presence of a user id is enough for the first value; whether the token is still valid is
    // not looked at here.
    isAuthenticated_.set(APIService::currentUserId().has_value());
}

AuthenticationDataSource::~AuthenticationDataSource() = default;

std::string AuthenticationDataSource::queryItemValue(std::string_view url, std::string_view name) {
    return APIService::queryItemValue(url, name);
}

// Returns a copy made under the lock, so a caller can wait on the task without holding
// signInMutex_.
std::optional<TaskHandle<void>> AuthenticationDataSource::lastSignIn() const {
    std::lock_guard lock(signInMutex_);
    return lastSignIn_;
}

// "Cancel" must stay the second button: the answer is judged by position, and the second button's
// code is the one value that sets `confirmed` to false. The result is written through a reference
// into the caller's coroutine frame, so the caller has to await this task before that variable
// goes away.
Task<void> AuthenticationDataSource::confirm(std::string message, std::string informative,
                                             std::string confirmButton, bool& confirmed) {
    AlertPresenter& alerts = alerts_ != nullptr ? *alerts_ : AlertPresenter::shared();
    Alert alert;
    alert.messageText = std::move(message);
    alert.informativeText = std::move(informative);
    alert.style = Alert::Style::warning;
    alert.buttons = {std::move(confirmButton), "Cancel"};
    const int response = co_await alerts.ask(std::move(alert));
    confirmed = response != kAlertSecondButtonReturn;
}

Task<void> AuthenticationDataSource::showFailure(std::string text) {
    AlertPresenter& alerts = alerts_ != nullptr ? *alerts_ : AlertPresenter::shared();
    Alert alert;
    alert.messageText = "Authentication Failed";
    alert.informativeText = std::move(text);
    alert.style = Alert::Style::warning;
    alert.buttons = {"OK"};
    co_await alerts.ask(std::move(alert));
}

Task<void> AuthenticationDataSource::handleAuthURL(std::string url) {
    // Keeps the object alive across the suspensions below, some of which last as long as a
    // question stays open.
    auto self = shared_from_this();
    co_await onMain();
    const auto link = parseSchemeLink(url);
    if (!link || !link->host || *link->host != "auth") {
        co_return;
    }
    const std::string userId = queryItemValue(url, "user_id");
    const std::string token = queryItemValue(url, "token");
    // The link carries a one-time secret: only its shape is logged.
    logger_.warning("[AuthenticationDataSource Auth URL received: " + linkForLog(url));
    logger_.warning("[AuthenticationDataSource] Extracted user ID: " + userId +
                    ", token present: " + (token.empty() ? "no" : "yes"));
    // Checked before completePendingSignIn, so an incomplete link leaves a pending sign-in as it
    // was.
    if (userId.empty() || token.empty()) {
        co_await showFailure(std::string(kMissingParametersText));
        co_return;
    }

    // Whether this link answers the sign-in this app started (its state, or none from a website that does
    // not echo it, while that sign-in is pending); a link from anywhere else has a wrong state or comes
    // when nothing is pending.
    const bool solicited = api_->completePendingSignIn(queryItemValue(url, "state"));

    // Reading the user id can block on the secret store, so both reads run on a pool thread and
    // travel back together. The info stays default when there is no id.
    auto readUser = [] {
        SignedInUser user;
        user.userId = APIService::currentUserId();
        if (user.userId) {
            user.info = APIService::currentUserInfo();
        }
        return user;
    };
    SignedInUser current = co_await runBlocking(ThreadPool::shared(), std::move(readUser));
    co_await onMain();

    const bool signedInValid = current.userId.has_value() && APIService::TokenState::isValid();
    bool asked = false;
    // A stored profile without a user id compares unequal to the link's id, so it is asked about
    // like any other account.
    if (signedInValid && current.info.userId != userId) {
        const std::string account = current.info.email.value_or(current.info.userId.value_or(""));
        bool switchAccount = false;
        co_await confirm("Switch Account",
                         "You are currently signed in as " + account + ". Would you like to switch accounts?",
                         "Switch", switchAccount);
        if (!switchAccount) {
            co_return;
        }
        // The signed-in account stays until the other one's session is in hand: its token is replaced only
        // when the exchange succeeds, so a link that fails (forged, used, refused) leaves it signed in.
        asked = true;
    }
    const bool sameAccount = signedInValid && current.info.userId == userId;
    // At most one question per link: a confirmed switch sets `asked` and skips this one. With
    // nobody validly signed in and no matching pending sign-in, all three flags are false and the
    // user is asked here.
    if (!solicited && !asked && !sameAccount) {
        bool signInConfirmed = false;
        co_await confirm(
            "Sign In",
            "A sign-in link for the account " + userId +
                " was opened, but no sign-in was started in Quorvia. Would you like to sign in as " + userId +
                "?",
            "Sign In", signInConfirmed);
        if (!signInConfirmed) {
            logger_.warning("[AuthenticationDataSource] Sign-in link not started here was declined");
            co_return;
        }
    }

    // The task gets a weak pointer, so a queued sign-in does not keep the data source alive by
    // itself. The mutex is taken after the last co_await, because a lock must not be held across a
    // suspension that may resume on another thread.
    auto handle = spawn(MainExecutor::get(), signIn(weak_from_this(), std::move(url), asked));
    std::lock_guard lock(signInMutex_);
    lastSignIn_ = std::move(handle);
}

Task<void> AuthenticationDataSource::signIn(std::weak_ptr<AuthenticationDataSource> weak, std::string url,
                                            bool switchingAccount) {
    auto self = weak.lock();
    if (!self) {
        co_return;
    }
    // C++ does not allow co_await inside a catch handler, so the exception is kept here and the
    // alert is shown after the try block.
    std::exception_ptr failure;
    try {
        co_await self->api_->obtainJWTToken(url);
        co_await onMain();
        if (switchingAccount) {
            // Those who follow the signed-in user (the report service, the widget) hear the change of
            // account as the sign-out and sign-in it is, now that the new session is stored.
            self->isAuthenticated_.set(false);
        }
        // Set before the workspace switch: if switchWorkspace throws, the failure alert appears
        // but the user remains signed in, as the session is already in hand.
        self->isAuthenticated_.set(true);
        co_await self->api_->switchWorkspace(url);
        co_await onMain();
    } catch (...) {
        failure = std::current_exception();
    }
    co_await onMain();
    if (failure) {
        self->logger_.error("[AuthenticationDataSource] Authentication failed: " + describeError(failure));
        co_await self->showFailure(std::string(kExchangeFailedText));
    }
    self->bringWidgetForward_();
}

} // namespace qv
