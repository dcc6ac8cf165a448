#pragma once

class QWidget;

namespace qv {

/// Hides or shows the taskbar and pager entries of every top-level window of the program that is on screen
/// (the window manager's _NET_WM_STATE_SKIP_TASKBAR and _SKIP_PAGER), without closing, moving or re-levelling
/// any window. Does nothing off X. Main thread.
void setTaskbarEntriesHidden(bool hidden);
/// The same for one window; false when it is not on an X display.
bool setTaskbarEntryHidden(QWidget* window, bool hidden);

} // namespace qv
