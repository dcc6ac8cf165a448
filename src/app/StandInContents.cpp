/*
 * Builds two plain placeholder panels, each a centred text label in a widget whose fixed size the
 * window can follow.
 */
#include "app/StandInContents.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace qv {

namespace {

// The widget is made without a parent, so the caller has to give it one or delete it.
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

QWidget* makeWidgetContent() {
    QWidget* content = fixedContent(kWidgetContentSize, "widget");
    // Undoes the fill that fixedContent switched on, so this panel does not paint a background of
    // its own.
    content->setAutoFillBackground(false);
    auto* layout = new QVBoxLayout(content);
    layout->addWidget(centredLabel(QStringLiteral("Quorvia"), content));
    return content;
}

} // namespace qv
