#include "app/StandInContents.h"

#include "core/hotkeys/QuorviaShortcuts.h"
#include "coreui/GlobalKeyboardShortcut.h"
#include "widget/viewmodel/ShortcutRouter.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace qv {

namespace {

QWidget* fixedContent(QSize size, const char* objectName) {
    auto* content = new QWidget;
    content->setObjectName(objectName);
    content->setFixedSize(size);
    content->setAutoFillBackground(true);
    return content;
}

QLabel* centredLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

} // namespace

QWidget* makeCriticalUpdateContent() {
    QWidget* content = fixedContent(kSignInContentSize, "critical-update");
    auto* layout = new QVBoxLayout(content);
    layout->addWidget(centredLabel(QStringLiteral("An important update is being installed."), content));
    return content;
}

QWidget* makeWidgetContent(QWidget* menuButton) {
    QWidget* content = fixedContent(kWidgetContentSize, "widget");
    content->setAutoFillBackground(false);
    auto* layout = new QVBoxLayout(content);
    if (menuButton) {
        layout->addWidget(menuButton, 0, Qt::AlignTop | Qt::AlignRight);
    }
    layout->addWidget(centredLabel(QStringLiteral("Quorvia"), content));
    // The panel binds the widget's global shortcuts while it is shown; the router hands each to the view
    // model.
    for (const ShortcutName& name : QuorviaShortcuts::all()) {
        if (const auto action = ShortcutRouter::actionForShortcut(name)) {
            globalKeyboardShortcut(content, name,
                                   [action = *action] { ShortcutRouter::shared().route(action); });
        }
    }
    return content;
}

} // namespace qv
