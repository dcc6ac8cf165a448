#include "platform/async/Hop.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/ManualExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/QtMainExecutor.h"
#include "platform/ui/QtPasteboard.h"
#include "support/ui/QtTestApp.h"

#include <atomic>
#include <memory>
#include <thread>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QThread>

#include <gtest/gtest.h>

namespace qv {
namespace {

QMessageBox* openBox() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
            return box;
        }
    }
    return nullptr;
}

TEST(QtMainExecutorTest, WorkPostedFromAnyThreadRunsOnTheGuiThreadAsMainWork) {
    std::atomic<bool> ran{false};
    bool onGuiThread = false;
    bool isMain = false;
    std::thread poster([&] {
        MainExecutor::post([&] {
            onGuiThread = QThread::currentThread() == qApp->thread();
            isMain = MainExecutor::isCurrent();
            ran = true;
        });
    });
    poster.join();
    ASSERT_TRUE(runUntil([&] { return ran.load(); }));
    EXPECT_TRUE(onGuiThread);
    EXPECT_TRUE(isMain);
}

// The poster keeps running while the main thread reads what it wrote and then destroys the executor it
// called: only the hand-off itself orders them, and the thread sanitizer must see that (a worker resuming a
// task on the main thread, which then goes on to the program's end).
TEST(QtMainExecutorTest, WhatThePosterDidBeforePostingHappensBeforeTheJob) {
    auto executor = std::make_unique<QtMainExecutor>(qApp);
    Executor* target = executor.get();
    int written = 0;
    int seen = 0;
    bool ran = false;
    std::atomic<bool> finished{false};
    std::thread poster([&] {
        written = 42;
        target->post([&] {
            seen = written;
            ran = true;
        });
        while (!finished.load()) {
            std::this_thread::yield();
        }
    });
    const bool done = runUntil([&] { return ran; });
    executor.reset();
    finished = true;
    poster.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(seen, 42);
}

Task<void> hopHolding(Executor& executor, std::shared_ptr<int> kept, bool& movedOn) {
    co_await hop(executor);
    movedOn = kept != nullptr;
}

// Once the object whose thread runs its work is gone, the executor takes no more: a task hopping onto it
// stays where it is and ends with a CancellationError, its locals destroyed, instead of waiting for ever; a
// ref is told the work was refused.
TEST(QtMainExecutorTest, AHopAfterItsObjectIsGoneEndsTheTaskWhereItWas) {
    auto context = std::make_unique<QObject>();
    QtMainExecutor executor(context.get());
    context.reset();

    ManualExecutor elsewhere;
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> local = held;
    bool movedOn = false;
    auto task = spawn(elsewhere, hopHolding(executor, std::move(held), movedOn));
    elsewhere.runUntilIdle();
    settleEvents();
    EXPECT_TRUE(local.expired()) << "the task's frame still holds its locals";
    ASSERT_TRUE(task.isDone());
    EXPECT_THROW(task.get(), CancellationError);
    EXPECT_FALSE(movedOn);

    bool ran = false;
    EXPECT_FALSE(executor.ref().post([&ran] { ran = true; }));
    settleEvents();
    EXPECT_FALSE(ran);
}

// A hop the executor took before the object whose thread runs its work went (Qt drops the queued job with
// it), or before the executor itself went: the task resumes where it was with a CancellationError, its
// locals destroyed, instead of waiting for ever with its frame leaked; other work is just dropped.
TEST(QtMainExecutorTest, AHopTakenBeforeItsObjectOrExecutorGoesEndsTheTaskWhereItWas) {
    for (const bool objectFirst : {true, false}) {
        SCOPED_TRACE(objectFirst ? "the object goes first" : "the executor goes first");
        auto context = std::make_unique<QObject>();
        auto executor = std::make_unique<QtMainExecutor>(context.get());
        ManualExecutor elsewhere;
        auto held = std::make_shared<int>(0);
        const std::weak_ptr<int> local = held;
        bool movedOn = false;
        auto task = spawn(elsewhere, hopHolding(*executor, std::move(held), movedOn));
        elsewhere.runUntilIdle();
        auto work = std::make_shared<int>(0);
        const std::weak_ptr<int> workHeld = work;
        bool ran = false;
        executor->post([work = std::move(work), &ran] { ran = true; });
        ASSERT_FALSE(task.isDone()); // taken: the hop waits in the object's event queue

        if (objectFirst) {
            context.reset();
        } else {
            executor.reset();
        }
        settleEvents();
        elsewhere.runUntilIdle();
        EXPECT_TRUE(local.expired()) << "the task's frame still holds its locals";
        ASSERT_TRUE(task.isDone());
        EXPECT_THROW(task.get(), CancellationError);
        EXPECT_FALSE(movedOn);
        EXPECT_FALSE(ran);
        EXPECT_TRUE(workHeld.expired());
    }
}

TEST(QtAlertPresenterTest, AnswersWithTheButtonPositionAndACancelledAskAnswersZero) {
    QtAlertPresenter presenter;
    int answer = -1;
    presenter.present({"Stop recording?",
                       "The take will be uploaded.",
                       Alert::Style::critical,
                       {"Stop", "Keep Recording", "Cancel"}},
                      nullptr, [&](int response) { answer = response; });
    QMessageBox* box = nullptr;
    ASSERT_TRUE(runUntil([&] { return (box = openBox()) != nullptr; }));
    EXPECT_EQ(box->text(), "Stop recording?");
    EXPECT_EQ(box->informativeText(), "The take will be uploaded.");
    ASSERT_EQ(box->buttons().size(), 3);
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == "Keep Recording") {
            button->click();
        }
    }
    ASSERT_TRUE(runUntil([&] { return answer != -1; }));
    EXPECT_EQ(answer, kAlertSecondButtonReturn);

    std::atomic<int> asked{-1};
    auto task = spawn(MainExecutor::get(), [&]() -> Task<void> {
        Alert alert{"Camera lost", "", Alert::Style::warning, {"OK"}};
        asked = co_await presenter.ask(alert);
    });
    ASSERT_TRUE(runUntil([&] { return openBox() != nullptr; }));
    task.cancel();
    ASSERT_TRUE(runUntil([&] { return asked.load() != -1; }));
    EXPECT_EQ(asked.load(), kAlertCancelledReturn);
    ASSERT_TRUE(runUntil([&] { return openBox() == nullptr; })) << "the alert closed with its task";
}

TEST(QtPasteboardTest, TextSetFromAnotherThreadLandsOnTheClipboard) {
    QtPasteboard pasteboard;
    std::thread([&] { pasteboard.setString("https://quorvia.example/share/42"); }).join();
    ASSERT_TRUE(runUntil([&] { return pasteboard.string() == "https://quorvia.example/share/42"; }));
}

} // namespace
} // namespace qv
