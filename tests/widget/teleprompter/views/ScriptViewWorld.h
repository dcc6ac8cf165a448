#pragma once

// A teleprompter model on a real defaults file and the manual clock, with its script view shown in a window
// of its own under the panel's dark palette.

#include "support/ui/QtTestApp.h"
#include "widget/teleprompter/TeleprompterTestWorld.h"
#include "widget/teleprompter/views/TeleprompterLook.h"
#include "widget/teleprompter/views/TeleprompterScriptView.h"

#include <QCoreApplication>
#include <QScrollBar>
#include <QVBoxLayout>

#include <memory>

namespace qv::test {

class ScriptViewWorld {
public:
    explicit ScriptViewWorld(const QString& script, QSize size = {560, 300}) {
        world.model->script.set(script);
        world.model->mode.set(TeleprompterScrollEngine::Mode::constant);
        world.model->pauseAtSections.set(false);
        window = std::make_unique<QWidget>();
        window->setPalette(TeleprompterLook::panelPalette(false));
        window->setAutoFillBackground(true);
        window->resize(size);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // The scroller gives the script view its height and tells the model.
        world.model->viewportHeight.set(size.height());
        view = new TeleprompterScriptView(*world.model, window.get());
        layout->addWidget(view);
        window->show();
        settleEvents();
    }
    ~ScriptViewWorld() {
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    TeleprompterModel& model() { return *world.model; }
    QScrollBar* bar() const { return view->textView()->verticalScrollBar(); }
    TeleprompterScriptController& controller() { return view->controller(); }
    void advance(double seconds) { world.advance(seconds); }

    TeleprompterWorld world;
    std::unique_ptr<QWidget> window;
    TeleprompterScriptView* view = nullptr;
};

} // namespace qv::test
