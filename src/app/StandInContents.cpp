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

QWidget* makeSignInContent(std::function<void()> logIn) {
    QWidget* content = fixedContent(kSignInContentSize, "sign-in");
    auto* title = centredLabel(QStringLiteral("Quorvia"), content);
    QFont font = title->font();
    font.setPointSize(font.pointSize() * 2);
    title->setFont(font);
    title->setGeometry(0, 150, kSignInContentSize.width(), 60);

    auto* button = new QPushButton(QString::fromUtf8("Log in to \u30c4Quorvia"), content);
    button->setObjectName("log-in");
    const QSize buttonSize(220, 44);
    button->setGeometry(kSignInButtonCentreX - buttonSize.width() / 2,
                        kSignInButtonCentreY - buttonSize.height() / 2, buttonSize.width(),
                        buttonSize.height());
    QObject::connect(button, &QPushButton::clicked, button, [logIn = std::move(logIn)] {
        if (logIn) {
            logIn();
        }
    });
    return content;
}

QWidget* makePermissionsContent(std::function<void()> proceed) {
    QWidget* content = fixedContent(kSignInContentSize, "permissions");
    auto* layout = new QVBoxLayout(content);
    layout->addStretch();
    layout->addWidget(centredLabel(QStringLiteral("Quorvia records your screen, camera and microphone. "
                                                  "Allow screen recording and accessibility to go on."),
                                   content));
    auto* button = new QPushButton(QStringLiteral("Continue"), content);
    button->setObjectName("continue");
    QObject::connect(button, &QPushButton::clicked, button, [proceed = std::move(proceed)] {
        if (proceed) {
            proceed();
        }
    });
    layout->addWidget(button, 0, Qt::AlignHCenter);
    layout->addStretch();
    return content;
}

QWidget* makeCriticalUpdateContent() {
    QWidget* content = fixedContent(kSignInContentSize, "critical-update");
    auto* layout = new QVBoxLayout(content);
    layout->addWidget(centredLabel(QStringLiteral("An important update is being installed."), content));
    return content;
}

QWidget* makeWidgetContent() {
    QWidget* content = fixedContent(kWidgetContentSize, "widget");
    content->setAutoFillBackground(false);
    auto* layout = new QVBoxLayout(content);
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
