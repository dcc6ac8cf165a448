#pragma once

#include <functional>
#include <memory>
#include <string>

namespace qv {

/// Tells when the user switches to another workspace (virtual desktop) of the X session: the window manager's
/// current-desktop property on the root window changed.
///
/// `onChange` runs on the watcher's own thread ("qv.workspaces"); keep it short and post on. Destroying the
/// watcher stops the thread (after a call in progress returns); no call happens afterwards.
class WorkspaceWatcher {
public:
    /// Connects to `display` (empty: $DISPLAY). Throws qv::Error (domain "WorkspaceWatcher") when the display
    /// cannot be reached.
    static std::unique_ptr<WorkspaceWatcher> open(const std::string& display, std::function<void()> onChange);

    ~WorkspaceWatcher();
    WorkspaceWatcher(const WorkspaceWatcher&) = delete;
    WorkspaceWatcher& operator=(const WorkspaceWatcher&) = delete;

private:
    struct Connection;
    WorkspaceWatcher(std::unique_ptr<Connection> connection, std::function<void()> onChange);

    std::unique_ptr<Connection> connection_;
    std::unique_ptr<class XcbEventThread> reader_;
};

} // namespace qv
