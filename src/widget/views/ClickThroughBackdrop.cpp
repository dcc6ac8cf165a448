#include "widget/views/ClickThroughBackdrop.h"

#include <QHBoxLayout>

namespace qv {

ClickThroughBackdrop::ClickThroughBackdrop(QWidget* content, QWidget* parent)
    : QWidget(parent), content_(content) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content);
    // A press on a window that is not active goes to the control under the pointer; activating the
    // window must not take that click. The panel shows without taking the focus, so nothing here asks
    // for it either.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    content->setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

} // namespace qv
