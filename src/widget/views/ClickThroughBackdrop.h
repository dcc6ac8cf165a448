#pragma once

#include <QPointer>
#include <QWidget>

namespace qv {

/// Hosts a clickable piece of a floating panel so that the first click acts at once, even while the panel
/// is not the active window (another program has the focus, or the panel never takes it).
///
/// The content is laid out to fill the backdrop, which takes the content's size. The backdrop keeps the
/// same content widget for its whole life, so whatever changes the content shows (a caption, an icon, a
/// colour) reaches it in place; no new host is made. It adds no environment of its own: the content reads
/// what its own parents give it. Main thread.
class ClickThroughBackdrop final : public QWidget {
public:
    explicit ClickThroughBackdrop(QWidget* content, QWidget* parent = nullptr);

    QWidget* content() const { return content_; }

private:
    QPointer<QWidget> content_;
};

} // namespace qv
