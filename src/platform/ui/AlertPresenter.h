#pragma once

#include "platform/async/Task.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace qv {

/// An alert or confirmation of the program: a message, an informative text and its buttons, first to last.
struct Alert {
    enum class Style { warning, informational, critical };
    std::string messageText;
    std::string informativeText;
    Style style = Style::warning;
    /// Button titles; an alert without any shows "OK".
    std::vector<std::string> buttons;
};

/// Answers: the first button gives 1000, the second 1001, the third 1002 (and so on); an alert dismissed
/// without a button, or whose waiting task was cancelled, gives 0.
inline constexpr int kAlertFirstButtonReturn = 1000;
inline constexpr int kAlertSecondButtonReturn = 1001;
inline constexpr int kAlertThirdButtonReturn = 1002;
inline constexpr int kAlertCancelledReturn = 0;

/// Every alert of the program goes through the installed presenter, so no code runs a modal loop of its own
/// and tests script the answers.
class AlertPresenter {
public:
    using Completion = std::function<void(int response)>;
    virtual ~AlertPresenter() = default;

    /// Shows `alert` and calls `done` once with the answer, on the main thread. With a `sheetParent` the
    /// alert is modal to that window only; without, to the whole application. Returns at once, with the
    /// alert's id.
    virtual std::uint64_t present(const Alert& alert, QWidget* sheetParent, Completion done) = 0;

    /// Closes the alert of that id if it is still open; it answers 0. Main thread.
    virtual void dismiss(std::uint64_t id) = 0;

    /// present() as a task: resumes with the answer; a cancelled task closes the alert and answers 0.
    Task<int> ask(Alert alert, QWidget* sheetParent = nullptr);

    /// The installed presenter (a QtAlertPresenter unless another was installed).
    static AlertPresenter& shared();
    /// Installs `presenter` (null: the Qt one). It must outlive its installation.
    static void setShared(AlertPresenter* presenter);
};

/// Shows alerts as Qt message boxes, opened without a nested event loop.
class QtAlertPresenter final : public AlertPresenter {
public:
    std::uint64_t present(const Alert& alert, QWidget* sheetParent, Completion done) override;
    void dismiss(std::uint64_t id) override;

private:
    std::uint64_t nextId_ = 1;
};

/// The test double: records every alert and answers by button title, at once or when the test says.
class ScriptedAlertPresenter final : public AlertPresenter {
public:
    struct Shown {
        Alert alert;
        QWidget* sheetParent = nullptr;
    };

    /// Answers the next alert with the button of this title (0 when it has none). Scripted answers are used
    /// in order; with none scripted, alerts stay open until answer() or dismiss().
    void script(std::string buttonTitle);
    /// Answers the oldest open alert with the button of this title; false when none is open.
    bool answer(const std::string& buttonTitle);

    std::uint64_t present(const Alert& alert, QWidget* sheetParent, Completion done) override;
    void dismiss(std::uint64_t id) override;

    std::vector<Shown> shown() const;
    std::size_t openCount() const;

private:
    static int responseFor(const Alert& alert, const std::string& title);

    mutable std::mutex mutex_;
    std::deque<std::string> script_;
    std::vector<Shown> shown_;
    struct Open {
        std::uint64_t id;
        Alert alert;
        Completion done;
    };
    std::deque<Open> open_;
    std::uint64_t nextId_ = 1;
};

} // namespace qv
