#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace qv {

/// The general pasteboard (the desktop clipboard) as the program uses it: put one text on it, read it back.
/// The UI layer installs the clipboard of the window system at start-up; until then, and in tests without a
/// window system, an in-memory pasteboard serves.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    /// Replaces the clipboard's contents with `text`. Callable from any thread.
    virtual void setString(const std::string& text) = 0;
    /// The clipboard's text, if it holds one.
    virtual std::optional<std::string> string() const = 0;

    /// The installed general pasteboard.
    static Pasteboard& general();
    /// Installs `pasteboard` (null: the built-in in-memory one). It must outlive its installation.
    static void setGeneral(Pasteboard* pasteboard);
};

/// A pasteboard kept in memory.
class InMemoryPasteboard final : public Pasteboard {
public:
    void setString(const std::string& text) override;
    std::optional<std::string> string() const override;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
};

} // namespace qv
