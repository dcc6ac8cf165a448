/*
 * Puts three settings pages under one tab view on a dark backdrop. The environment is resolved
 * once and the pages are built from that result, so they are given the same registry and
 * notification centre; a page that resolves it again finds those entries filled and keeps them.
 */
#include "settings/PowerView.h"

#include "coreui/CustomTabView.h"
#include "settings/AdvancedView.h"
#include "settings/RecordingView.h"
#include "settings/ShortcutsView.h"

#include <QPalette>
#include <QVBoxLayout>

namespace qv {

PowerView::PowerView(SettingsEnvironment environment, QWidget* parent) : QWidget(parent) {
    const SettingsEnvironment resolved = environment.resolved();
    // The window is dark whatever the desktop's theme; the material is drawn opaque here.
    QPalette dark = palette();
    dark.setColor(QPalette::Window, QColor(0x1e, 0x1e, 0x20));
    dark.setColor(QPalette::Base, QColor(0x2a, 0x2a, 0x2d));
    dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3d));
    dark.setColor(QPalette::WindowText, QColor(0xf2, 0xf2, 0xf2));
    dark.setColor(QPalette::Text, QColor(0xf2, 0xf2, 0xf2));
    dark.setColor(QPalette::ButtonText, QColor(0xf2, 0xf2, 0xf2));
    dark.setColor(QPalette::Link, QColor(0x4a, 0xa3, 0xff));
    setPalette(dark);
    // A child widget paints no background of its own by default, so without this the Window colour
    // set above would not show.
    setAutoFillBackground(true);

    recording_ = new RecordingView(resolved);
    shortcuts_ = new ShortcutsView(resolved.registry, resolved.center);
    advanced_ = new AdvancedView(resolved);
    tabs_ = new CustomTabView({{"Recording", "recordingtape.circle.fill", recording_},
                               {"Shortcuts", "command.circle.fill", shortcuts_},
                               {"Advanced", "gear.circle.fill", advanced_}});
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tabs_);
}

} // namespace qv
