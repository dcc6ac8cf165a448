#pragma once

#include <exception>
#include <optional>
#include <string>

#include <QObject>

namespace qv {

/// An optional error shared between a view and what shows it (the error alert). Main thread.
class ErrorState final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    bool hasError() const { return static_cast<bool>(error_); }
    std::exception_ptr error() const { return error_; }
    /// Stores `error` (null clears) and announces the change.
    void setError(std::exception_ptr error);
    void clear() { setError(nullptr); }

signals:
    void changed();

private:
    std::exception_ptr error_;
};

/// A Boolean owned by one view and written by another (an external trigger). Main thread.
class BoolBinding final : public QObject {
    Q_OBJECT
public:
    explicit BoolBinding(bool value = false, QObject* parent = nullptr) : QObject(parent), value_(value) {}

    bool value() const { return value_; }
    /// Stores `value`; announces it only when it differs from the stored one.
    void setValue(bool value);

signals:
    void changed(bool value);

private:
    bool value_;
};

/// An error that may say what to show the user. `errorDescription` may be present and empty.
class LocalizedError {
public:
    virtual ~LocalizedError() = default;
    virtual std::optional<std::string> errorDescription() const = 0;
};

} // namespace qv
