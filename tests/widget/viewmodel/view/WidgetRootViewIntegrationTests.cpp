// The widget with its own views as a person sees it on a real X server: the idle and the recording layout,
// grabbed into PNG files in $QV_SCREENSHOT_DIR (or the temporary folder) for a look.

#include "widget/viewmodel/ViewModelTestSupport.h"

#include "coreui/AsyncButton.h"
#include "support/ui/QtTestApp.h"
#include "support/ui/ReferenceImage.h"
#include "widget/viewmodel/WidgetRootView.h"
#include "widget/views/RecordingWidgetViews.h"
#include "widget/views/WidgetCameraView.h"
#include "widget/views/WidgetRecordingControlsView.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QWindow>

#include <cstdlib>
#include <filesystem>

namespace qv {
namespace {

std::filesystem::path screenshotFolder() {
    const char* dir = std::getenv("QV_SCREENSHOT_DIR");
    return dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
}

TEST(WidgetRootViewOnScreenTest, TheIdleAndRecordingLayoutsAreDrawnDarkAtTheirSizes) {
    pinFonts();
    viewmodel_test::DoNothingModelWorld world;
    // What the views leave to the loop as they go (a cancelled watch's last turn, the controls replaced while
    // the test turned the loop by hand) runs after the view and before the model goes.
    struct SettleAfterTheView {
        ~SettleAfterTheView() {
            settleEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    } settle;
    WidgetView view(world.model, std::make_shared<RecordingWidgetViews>(WidgetViewsEnvironment{}),
                    &world.executor, &world.clock);
    view.show();
    ASSERT_TRUE(runUntil([&] { return view.windowHandle() && view.windowHandle()->isExposed(); }));

    // The buttons a person (and tools/headless-run) clicks lie where the widget says.
    const auto centreIn = [&](QWidget* widget) {
        return widget->mapTo(&view, widget->rect().center() + QPoint(1, 1));
    };
    auto* record = view.findChild<QWidget*>("recordButton");
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(runUntil([&] { return record->isVisible(); }));
    EXPECT_EQ(centreIn(record), RecordingWidgetViews::kRecordButtonCentre);
    QWidget* menuButton = nullptr;
    for (auto* candidate : view.findChildren<QWidget*>()) {
        if (candidate->accessibleName() == "Menu" && candidate->isVisible()) {
            menuButton = candidate;
        }
    }
    ASSERT_NE(menuButton, nullptr);
    EXPECT_EQ(centreIn(menuButton), RecordingWidgetViews::kMenuButtonCentre);

    // The recording-type buttons show whole above the widget's bottom edge.
    for (const char* type : {"type-display", "type-window", "type-area", "type-camera"}) {
        auto* button = view.findChild<QWidget*>(type);
        ASSERT_NE(button, nullptr) << type;
        const QRect shown(button->mapTo(&view, QPoint()), button->size());
        EXPECT_TRUE(view.rect().contains(shown)) << type << " is cut: bottom " << shown.bottom();
    }
    const auto idle = grabToFile(&view, screenshotFolder() / "widget-idle.png");
    QImage idleImage(QString::fromStdString(idle.string()));
    EXPECT_EQ(idleImage.size(), QSize(240, 383));
    // Compared as grabbed: copies of this test running at once share the screenshot folder.
    EXPECT_TRUE(matchesReference(view.grab().toImage(), "widget/viewmodel/view", "widget-idle"));

    world.state().setSessionState(SessionState::recording(0));
    world.advance(0.5);
    ASSERT_TRUE(runUntil([&] { return view.height() == 240; }));
    // The bubble shrinks to its recording height; the controls show whole, lifted over its lower part.
    // The views have no meta-object of their own: found by name.
    auto* bubble = dynamic_cast<WidgetCameraView*>(view.findChild<QWidget*>("WidgetCameraView"));
    ASSERT_NE(bubble, nullptr);
    ASSERT_TRUE(runUntil([&] { return bubble->height() == WidgetCameraView::kRecordingHeight; }))
        << bubble->height() << " min " << bubble->minimumHeight() << " max " << bubble->maximumHeight();
    auto* controls =
        dynamic_cast<WidgetRecordingControlsView*>(view.findChild<QWidget*>("WidgetRecordingControlsView"));
    ASSERT_NE(controls, nullptr);
    ASSERT_TRUE(runUntil([&] { return controls->isVisible(); }));
    const QRect shown = QRect(controls->mapTo(&view, QPoint()), controls->size());
    EXPECT_GE(controls->height(), controls->sizeHint().height()) << "the controls are squeezed";
    EXPECT_TRUE(QRect(0, 0, 240, 240).contains(shown)) << "the controls are cut off";
    EXPECT_EQ(shown.bottom() + 1, 240 - 34) << "lifted by 34 points";
    EXPECT_EQ(centreIn(controls->stopButton()), RecordingWidgetViews::kStopButtonCentre);
    EXPECT_EQ(centreIn(controls->pauseButton()), RecordingWidgetViews::kPauseButtonCentre);
    const auto recording = grabToFile(&view, screenshotFolder() / "widget-recording.png");
    QImage recordingImage(QString::fromStdString(recording.string()));
    EXPECT_EQ(recordingImage.size(), QSize(240, 240));

    // Paused: the notice stands clear of the controls, readable between the top row and the buttons.
    world.model->isPaused.set(true);
    QLabel* pausedText = nullptr;
    ASSERT_TRUE(runUntil([&] {
        for (auto* label : view.findChildren<QLabel*>()) {
            if (label->text() == "Recording Paused" && label->isVisible()) {
                pausedText = label;
            }
        }
        return pausedText != nullptr;
    }));
    settleEvents();
    const QRect notice(pausedText->mapTo(&view, QPoint()), pausedText->size());
    for (QWidget* button : {controls->stopButton(), controls->pauseButton()}) {
        const QRect taken(button->mapTo(&view, QPoint()), button->size());
        EXPECT_FALSE(notice.intersects(taken)) << "the notice lies under a button";
    }
    grabToFile(&view, screenshotFolder() / "widget-paused.png");
    EXPECT_TRUE(matchesReference(view.grab().toImage(), "widget/viewmodel/view", "widget-paused"));

    // The dark scheme: the background is dark, the controls' texts are drawn light on it.
    for (const QImage* image : {&idleImage, &recordingImage}) {
        EXPECT_LT(qGray(image->pixel(2, image->height() - 3)), 60);
        int light = 0;
        for (int y = 0; y < image->height(); ++y) {
            for (int x = 0; x < image->width(); ++x) {
                light += qGray(image->pixel(x, y)) > 150;
            }
        }
        EXPECT_GT(light, 20) << "nothing drawn on the widget";
    }
}

} // namespace
} // namespace qv

int main(int argc, char** argv) {
    return qv::runTestsOnPrivateX(argc, argv);
}
