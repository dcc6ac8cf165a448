/*
 * Builds a view of three tabs at a fixed size and checks its selection, hover state, colours and
 * bar layout. Press, release, enter and leave events are made by hand and sent to the item
 * widgets, so the real pointer plays no part. A plate marks a tab that is selected or hovered,
 * while full opacity marks the selected one, so the tests look at both.
 */
#include "coreui/CustomTabView.h"

#include "support/ui/QtTestApp.h"

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QMouseEvent>

#include <gtest/gtest.h>

namespace qv {
namespace {

class TabView : public ::testing::Test {
protected:
    void SetUp() override {
        // The page pointers are kept while the list is built, so that tests can compare
        // currentPage() by identity.
        view = std::make_unique<CustomTabView>(std::vector<CustomTabView::Tab>{
            {"Recording", "record.circle", recording = new QLabel("Recording page")},
            {"Shortcuts", "command.circle.fill", shortcuts = new QLabel("Shortcuts page")},
            {"Advanced", "gear.circle.fill", new QLabel("Advanced page")}});
        view->resize(520, 360);
        view->show();
        settleEvents();
    }
    void click(int index) {
        QWidget* item = view->item(index);
        // The middle of the item, in its own coordinates: x is 40 for an item 80 wide.
        const QPointF at(item->width() / 2.0, item->height() / 2.0);
        QMouseEvent press(QEvent::MouseButtonPress, at, item->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          {});
        QMouseEvent release(QEvent::MouseButtonRelease, at, item->mapToGlobal(at), Qt::LeftButton,
                            Qt::NoButton, {});
        // sendEvent delivers before it returns, so callers can check the selection straight after
        // click().
        QApplication::sendEvent(item, &press);
        QApplication::sendEvent(item, &release);
    }
    std::unique_ptr<CustomTabView> view;
    QWidget* recording = nullptr;
    QWidget* shortcuts = nullptr;
};

TEST_F(TabView, StartsOnTheFirstTabWithItsPlateAndFullColour) {
    EXPECT_EQ(view->selection(), 0);
    EXPECT_EQ(view->indexHovered(), -1);
    EXPECT_EQ(view->currentPage(), recording);
    EXPECT_TRUE(view->itemHasPlate(0));
    EXPECT_FALSE(view->itemHasPlate(1));
    EXPECT_EQ(view->itemForeground(0).alphaF(), 1.0);
    EXPECT_NEAR(view->itemForeground(1).alphaF(), 0.4, 0.01);
}

TEST_F(TabView, HoverShowsAPlateButKeepsTheFadedColour) {
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(view->item(2), &enter);
    EXPECT_EQ(view->indexHovered(), 2);
    EXPECT_TRUE(view->itemHasPlate(2));
    // Hovering alone must not raise the opacity; that belongs to selection.
    EXPECT_NEAR(view->itemForeground(2).alphaF(), 0.4, 0.01);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(view->item(2), &leave);
    EXPECT_EQ(view->indexHovered(), -1);
    EXPECT_FALSE(view->itemHasPlate(2));
}

TEST_F(TabView, ClickSelectsAtOnceAndClickingTheSelectedChangesNothing) {
    click(0);
    EXPECT_EQ(view->selection(), 0);
    EXPECT_EQ(view->currentPage(), recording);
    click(1);
    EXPECT_EQ(view->selection(), 1);
    EXPECT_EQ(view->currentPage(), shortcuts);
    EXPECT_FALSE(view->itemHasPlate(0));
    EXPECT_EQ(view->itemForeground(1).alphaF(), 1.0);
}

TEST_F(TabView, ThreeEightyPointItemsCentredInTheBar) {
    const int barWidth = view->tabBar()->width();
    EXPECT_EQ(barWidth, view->width());
    int left = view->item(0)->geometry().left();
    // QRect::right() is the last column inside the rectangle, so 1 is added to get the edge: an
    // item at 100 with width 80 has right() 179 and ends at 180.
    int right = view->item(2)->geometry().right() + 1;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(view->item(i)->width(), 80);
    }
    // The space on both sides must match; one pixel is allowed for an odd remainder that cannot be
    // halved.
    EXPECT_NEAR(left, barWidth - right, 1);
    EXPECT_LT(view->item(0)->geometry().right(), view->item(1)->geometry().left());
    // Saves a picture for viewing when the variable is set; no expectation depends on it.
    if (const char* dir = std::getenv("QV_SCREENSHOT_DIR")) {
        grabToFile(view.get(), std::filesystem::path(dir) / "custom-tab-view.png");
    }
}

} // namespace
} // namespace qv
