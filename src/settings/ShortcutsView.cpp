/*
 * Builds the shortcuts page from one fixed table. The constructor walks the table once in order,
 * starting a new heading whenever the group changes and giving each row a recorder bound to that
 * row's shortcut name. Rows flagged for a notice also get a change handler that posts the
 * notification. Recorders are kept in table order, so a row's position in the table is also the
 * index recorder() takes.
 */
#include "settings/ShortcutsView.h"

#include "core/hotkeys/QuorviaShortcuts.h"
#include "platform/base/NotificationCenter.h"
#include "platform/ui/ShortcutRecorder.h"

namespace qv {

const std::vector<ShortcutRow>& shortcutRows() {
    using G = ShortcutRow::Group;
    namespace S = QuorviaShortcuts;
    // Built on the first call and shared from then on. The rows keep pointers to the shortcut
    // names, so each of those functions must return a reference to an object that lives as long as
    // the table.
    static const std::vector<ShortcutRow> rows = {
        {G::beforeRecording, "display", "Record Display (standard flow)", &S::toggleRecordDisplay(), true},
        {G::beforeRecording, "play.display", "Quick Record Display (based on mouse location)",
         &S::toggleRecordInstant(), false},
        {G::beforeRecording, "macwindow", "Record Window (standard flow)", &S::toggleRecordWindow(), true},
        {G::beforeRecording, "rectangle.dashed.badge.record", "Record Area", &S::toggleRecordArea(), true},
        {G::duringRecording, "arrow.uturn.right.circle", "Restart recording in progress",
         &S::toggleRestartRecording(), false},
        {G::duringRecording, "playpause.circle", "Pause / Resume recording in progress",
         &S::togglePauseResumeRecording(), false},
        {G::duringRecording, "stop.circle", "Finish / Complete recording in progress",
         &S::toggleStopRecording(), false},
        {G::duringRecording, "xmark.circle", "Cancel recording in progress", &S::toggleCancelRecording(),
         false},
        {G::duringRecording, "pencil.circle", "Toggle annotation drawing", &S::toggleAnnotation(), false},
        {G::duringRecording, "text.alignleft", "Show / hide teleprompter", &S::toggleTeleprompter(), false},
        {G::duringRecording, "play.circle", "Teleprompter play / pause", &S::teleprompterPlayPause(), false},
        {G::duringRecording, "forward.end.circle", "Teleprompter next section", &S::teleprompterNextSection(),
         false},
        {G::duringRecording, "backward.end.circle", "Teleprompter previous section",
         &S::teleprompterPreviousSection(), false},
    };
    return rows;
}

ShortcutsView::ShortcutsView(ShortcutRegistry* registry, NotificationCenter* center, QWidget* parent)
    : SettingsPage(parent) {
    NotificationCenter& notices = center ? *center : NotificationCenter::defaultCenter();
    // Empty until the first row, and an empty optional equals no group, so row 0 gets a heading
    // but no gap above it. Row 4 is the first of the second group and gets both. Rows of one group
    // must stay adjacent in the table, or its heading would appear twice.
    std::optional<ShortcutRow::Group> group;
    for (const ShortcutRow& row : shortcutRows()) {
        if (group != row.group) {
            if (group) {
                addGap();
            }
            addHeading(row.group == ShortcutRow::Group::beforeRecording ? "Before recording"
                                                                        : "During recording");
            group = row.group;
        }
        // Stays empty for rows without the flag, so a change there posts nothing from this page.
        ShortcutRecorder::ChangeHandler changed;
        if (row.postsNotice) {
            changed = [&notices](std::optional<KeyCombination>) {
                notices.post(kKeyboardShortcutChangedNotification);
            };
        }
        auto* recorder = new ShortcutRecorder(*row.name, std::move(changed), registry);
        recorders_.push_back(recorder);
        const int symbolSize = row.group == ShortcutRow::Group::beforeRecording ? 16 : 18;
        addRow(row.symbol, symbolSize, row.label, recorder);
    }
    finish();
}

} // namespace qv
