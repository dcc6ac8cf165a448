#pragma once

// A teleprompter model over a real defaults file, with its playback timer on a manual clock and executor.

#include "platform/async/Clock.h"
#include "platform/async/ManualExecutor.h"
#include "platform/base/UserDefaults.h"
#include "support/TempDir.h"
#include "widget/teleprompter/TeleprompterModel.h"

#include <fstream>
#include <memory>
#include <string>

namespace qv {

class TeleprompterWorld {
public:
    /// `defaultsJson`: the defaults file's text before the model loads it (none: no file).
    explicit TeleprompterWorld(const std::string& defaultsJson = "") {
        if (!defaultsJson.empty()) {
            std::ofstream(file()) << defaultsJson;
        }
        defaults = UserDefaults::atPath(file());
        model = std::make_unique<TeleprompterModel>(*defaults, executor, clock);
    }
    ~TeleprompterWorld() {
        model.reset();
        executor.runUntilIdle();
    }

    std::filesystem::path file() const { return dir / "defaults.json"; }

    /// Moves time on by `seconds`, running the ticks as they come.
    void advance(double seconds) { clock.advance(secondsToDuration(seconds), executor); }

    /// Gives line `line` a frame at `y` of `height` points.
    void layOut(std::initializer_list<std::pair<int, double>> lines, double height = 40, double content = 0) {
        ParagraphFrames frames;
        for (const auto& [line, y] : lines) {
            frames[line] = Rect(0, y, 300, height);
        }
        model->paragraphFrames.set(frames);
        if (content > 0) {
            model->contentTextHeight.set(content);
        }
    }

    TempDir dir{"qv-teleprompter"};
    ManualClock clock;
    ManualExecutor executor;
    std::shared_ptr<UserDefaults> defaults;
    std::unique_ptr<TeleprompterModel> model;
};

} // namespace qv
