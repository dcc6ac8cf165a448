#pragma once

#include "platform/async/Executor.h"
#include "platform/base/Error.h"
#include "platform/base/UserDefaults.h"
#include "platform/ui/AlertPresenter.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMenu;

namespace qv {

class APIService;
class SignInStatus;

/// One entry of the development block of the application menu.
struct DevelopmentMenuItem {
    enum class Kind { action, divider, submenu };
    Kind kind = Kind::action;
    std::string title;
    /// What DevelopmentCommands::run is given when the entry is chosen (actions only).
    std::string command;
    std::vector<DevelopmentMenuItem> items; // submenus only
    friend bool operator==(const DevelopmentMenuItem&, const DevelopmentMenuItem&) = default;
};

/// The development block, in menu order, as the stored slow-start choices mark it; empty in any other build.
/// Pass kIsDevelopmentBuild.
std::vector<DevelopmentMenuItem> developmentMenu(bool developmentBuild, UserDefaults& defaults);

/// Adds the block's entries to `menu`; choosing one calls `run` with its command.
void populateDevelopmentMenu(QMenu& menu, const std::vector<DevelopmentMenuItem>& items,
                             std::function<void(const std::string& command)> run);

/// What the development commands do. Main executor.
class DevelopmentCommands {
public:
    static constexpr char kAuthWarning[] = "authWarning";
    static constexpr char kThrowToAuthScreen[] = "throwToAuthScreen";
    static constexpr char kDiskWarning[] = "diskWarning";
    static constexpr char kRecordingFailure[] = "recordingFailure";
    /// Followed by a stream's raw value or a number of seconds.
    static constexpr char kSlowStartStreamPrefix[] = "slowStartStream:";
    static constexpr char kSlowStartSecondsPrefix[] = "slowStartSeconds:";

    struct Dependencies {
        Executor* mainExecutor = nullptr; // MainExecutor::get()
        UserDefaults* defaults = nullptr; // UserDefaults::standard()
        AlertPresenter* alerts = nullptr; // AlertPresenter::shared()
        std::shared_ptr<APIService> apiService;
        std::shared_ptr<SignInStatus> authDataSource;
        /// Brings the program forward before an alert; optional.
        std::function<void()> activate;
        /// Opens a web page (the checked URL opener by default).
        std::function<void(const std::string& url)> openURL;
        /// The stored-token changes (APIService's by default).
        std::function<void()> storeInvalidToken;
        /// The keyring's error when it kept the sign-in (APIService::signOut by default).
        std::function<std::optional<Error>()> signOut;
    };

    explicit DevelopmentCommands(Dependencies dependencies);
    void run(const std::string& command);

private:
    void showAlert(Alert alert, int learnMoreAnswer);

    Dependencies deps_;
};

} // namespace qv
