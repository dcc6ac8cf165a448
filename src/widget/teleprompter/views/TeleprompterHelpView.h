#pragma once

// The help sheet the teleprompter shows in place of its script: how to write and read a script, and the
// global shortcuts with the key combination each has now.

#include "platform/base/ObserverToken.h"
#include "widget/teleprompter/TeleprompterModel.h"

#include <QWidget>

#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace qv {

class ShortcutRegistry;

class TeleprompterHelpView final : public QWidget {
public:
    /// One global shortcut as the sheet lists it: `keys` is the registry's printable combination, or nothing
    /// when the shortcut has none.
    struct ShortcutRow {
        QString id;
        QString title;
        std::optional<QString> keys;
        friend bool operator==(const ShortcutRow&, const ShortcutRow&) = default;
    };

    /// The model and the registry must outlive the sheet.
    TeleprompterHelpView(TeleprompterModel& model, ShortcutRegistry& registry, QWidget* parent = nullptr);

    /// The four rows, read from the registry now.
    std::vector<ShortcutRow> rows() const;
    /// What the sheet shows for each row, in order: the title and the key text ("not set" without keys).
    std::vector<std::pair<QString, QString>> shownRows() const;
    QPushButton* doneButton() const { return done_; }
    QScrollArea* scrollArea() const { return scroll_; }

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refreshRows();

    TeleprompterModel& model_;
    ShortcutRegistry& registry_;
    QScrollArea* scroll_;
    QVBoxLayout* rowsLayout_;
    std::vector<std::pair<QLabel*, QLabel*>> rowLabels_;
    std::vector<QLabel*> secondaryLabels_;
    QPushButton* done_;
};

} // namespace qv
