// The look of the script view, the bars and the help sheet in the panel's dark and light palettes, in the
// pinned fonts, against reference images.

#include "ScriptViewWorld.h"

#include "platform/desktop/ShortcutRegistry.h"
#include "support/ui/ReferenceImage.h"
#include "widget/teleprompter/views/TeleprompterBars.h"
#include "widget/teleprompter/views/TeleprompterHelpView.h"

#include <gtest/gtest.h>

#include <QVBoxLayout>

namespace qv::test {
namespace {

const std::string kFolder = "widget/teleprompter/views";

// A stand-in for the panel: the bars above and below an area, on the panel's plain colour.
struct PanelWorld {
    PanelWorld() {
        pinFonts();
        window.setPalette(TeleprompterLook::panelPalette(false));
        window.setAutoFillBackground(true);
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        auto* top = new QVBoxLayout;
        top->setContentsMargins(10, 8, 10, 6);
        top->addWidget(new TeleprompterControlsBar(*world.model, [] {}));
        column->addLayout(top);
        area = new QVBoxLayout;
        column->addLayout(area, 1);
        column->addWidget(new TeleprompterSectionBar(*world.model));
    }
    void show(QSize size) {
        window.resize(size);
        window.show();
        settleEvents();
    }

    TeleprompterWorld world;
    QWidget window;
    QVBoxLayout* area = nullptr;
};

TEST(TeleprompterViewsLook, ScriptViewAtTheTopAndMidScript) {
    pinFonts();
    ScriptViewWorld w(TeleprompterModel::welcomeScript(), {560, 320});
    w.model().viewportHeight.set(320);
    // Reading: the markers hidden.
    w.controller().resignEditing();
    settleEvents();
    EXPECT_TRUE(matchesReference(w.window->grab().toImage(), kFolder, "script-view-top"));
    // The second section on the reading line, the lines above and below fading out.
    const auto starts = w.model().sectionStartOffsets();
    ASSERT_TRUE(starts.at(1).has_value());
    w.model().userScrolled(*starts[1]);
    settleEvents();
    EXPECT_TRUE(matchesReference(w.window->grab().toImage(), kFolder, "script-view-section-2"));
}

TEST(TeleprompterViewsLook, ScriptViewPlaceholderAndLightTheme) {
    pinFonts();
    ScriptViewWorld empty{QString(), {560, 200}};
    EXPECT_TRUE(matchesReference(empty.window->grab().toImage(), kFolder, "script-view-placeholder"));

    ScriptViewWorld light(
        QStringLiteral("# Light theme\nThe **same** script, _dark_ on light.\n- a list item"), {560, 200});
    light.window->setPalette(TeleprompterLook::panelPalette(true));
    // Editing: the caret in the script shows the markers, dimmed.
    light.window->activateWindow();
    light.view->textView()->setFocus();
    ASSERT_TRUE(runUntil([&] { return light.controller().hasEditingFocus; }));
    settleEvents();
    EXPECT_TRUE(matchesReference(light.window->grab().toImage(), kFolder, "script-view-light"));
}

TEST(TeleprompterViewsLook, BarsWideAndInTwoRows) {
    PanelWorld p;
    p.world.model->viewportHeight.set(100);
    p.world.layOut({{0, 38}, {4, 238}, {12, 438}, {18, 638}}, 40, 700);
    p.world.model->userScrolled(200);
    p.area->addStretch(1);
    p.show({620, 120});
    EXPECT_TRUE(matchesReference(p.window.grab().toImage(), kFolder, "bars-wide"));

    p.world.model->play();
    p.show({300, 150});
    EXPECT_TRUE(matchesReference(p.window.grab().toImage(), kFolder, "bars-two-rows-playing"));
    p.world.model->pause();
}

TEST(TeleprompterViewsLook, BarsInTheLightTheme) {
    // Made dark, turned light: the theme changes while the panel is open, labels and symbols follow.
    PanelWorld p;
    p.world.model->speed.set(10);
    p.window.setPalette(TeleprompterLook::panelPalette(true));
    p.area->addStretch(1);
    p.show({620, 90});
    EXPECT_TRUE(matchesReference(p.window.grab().toImage(), kFolder, "bars-light"));
}

TEST(TeleprompterViewsLook, HelpSheet) {
    PanelWorld p;
    p.world.model->isShowingHelp.set(true);
    ShortcutRegistry registry(p.world.defaults);
    p.area->addWidget(new TeleprompterHelpView(*p.world.model, registry));
    p.show({620, 680});
    EXPECT_TRUE(matchesReference(p.window.grab().toImage(), kFolder, "help-sheet"));
}

} // namespace
} // namespace qv::test
