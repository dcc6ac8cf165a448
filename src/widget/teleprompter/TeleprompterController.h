#pragma once

// The teleprompter as the application shell and the status menu drive it.

#include <functional>
#include <memory>

namespace qv {

class WidgetViewModel;

/// The process's teleprompter panel: its global shortcuts, whether it shows, and the toggle. Main thread.
class TeleprompterController {
public:
    using ViewModelResolver = std::function<std::shared_ptr<WidgetViewModel>()>;

    virtual ~TeleprompterController() = default;

    /// Keeps `resolver` and registers the teleprompter's global shortcuts; only the first call acts.
    virtual void installGlobalShortcuts(ViewModelResolver resolver) = 0;
    /// True while the panel exists and shows.
    virtual bool isVisible() const = 0;
    /// Shows the panel for `viewModel`; a panel already shown is shown again, rewound to the top, stopped and
    /// docked beside the widget.
    virtual void show(WidgetViewModel& viewModel) = 0;
    /// Shows the panel when it is hidden or absent, else hides it.
    virtual void toggle(WidgetViewModel& viewModel) = 0;
    /// Called with the new visibility whenever the panel is shown or hidden.
    virtual void setOnVisibilityChanged(std::function<void(bool visible)> callback) = 0;
};

/// The teleprompter of a build that has none yet: it never shows, so a toggle changes nothing and the
/// visibility callback is never called.
class NullTeleprompterController final : public TeleprompterController {
public:
    void installGlobalShortcuts(ViewModelResolver resolver) override {
        if (!installed_) {
            installed_ = true;
            resolver_ = std::move(resolver);
        }
    }
    bool isVisible() const override { return false; }
    void show(WidgetViewModel&) override {}
    void toggle(WidgetViewModel&) override {}
    void setOnVisibilityChanged(std::function<void(bool)> callback) override {
        onVisibilityChanged_ = std::move(callback);
    }

    bool hasInstalledShortcuts() const { return installed_; }

private:
    bool installed_ = false;
    ViewModelResolver resolver_;
    std::function<void(bool)> onVisibilityChanged_;
};

} // namespace qv
