#pragma once

#include "settings/SettingsEnvironment.h"

#include <QPoint>
#include <QWidget>

namespace qv {

class AdvancedView;
class CustomTabView;
class RecordingView;
class ShortcutsView;

/// The settings window's content: the tabs "Recording", "Shortcuts" and "Advanced" over a dark backdrop.
/// All three pages are built with the content (so their models write any missing first-run defaults at
/// once), and "Recording" is selected. Main thread.
class PowerView final : public QWidget {
public:
    /// Where the "Shortcuts" tab and, on its page, the recorder of "Quick Record Display" lie in the 700 by
    /// 525 settings window, in points from its top-left corner.
    static constexpr QPoint kShortcutsTabCentre{349, 29};
    static constexpr QPoint kQuickRecordDisplayRecorderCentre{575, 194};

    explicit PowerView(SettingsEnvironment environment = {}, QWidget* parent = nullptr);

    CustomTabView* tabs() const { return tabs_; }
    RecordingView* recordingPage() const { return recording_; }
    ShortcutsView* shortcutsPage() const { return shortcuts_; }
    AdvancedView* advancedPage() const { return advanced_; }

private:
    CustomTabView* tabs_;
    RecordingView* recording_;
    ShortcutsView* shortcuts_;
    AdvancedView* advanced_;
};

} // namespace qv
