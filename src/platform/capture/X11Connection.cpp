/*
 * Opens an xcb connection, picks its default screen and wraps the requests and replies the capture
 * code needs. A property is read in two halves, requestProperty() and then readProperty(), so that
 * callers can send many requests before waiting for the first reply; words() then turns the bytes
 * into 32-bit items. A failed request ends as an empty optional or list, while only the
 * constructor throws.
 */
#include "platform/capture/X11Connection.h"

#include <cstring>

#include "platform/base/Error.h"
#include "platform/base/XDisplayConnect.h"

namespace qv {

X11Connection::X11Connection(const std::string& displayName) {
    int screenNumber = 0;
    {
        std::lock_guard lock(xDisplayConnectMutex());
        connection_ = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    }
    // xcb_connect() never returns null: a failure shows only in the error state, and even a failed
    // connection must be released. The destructor does not run when the constructor throws, so
    // both throwing paths disconnect themselves.
    if (const int error = xcb_connection_has_error(connection_); error != 0) {
        xcb_disconnect(connection_);
        throw Error(std::string(kX11ErrorDomain), error,
                    "Cannot connect to the X display " +
                        (displayName.empty() ? std::string("$DISPLAY") : displayName));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    // For ":0.1" screenNumber is 1 and the iterator moves one step; rem reaches 0 when the number
    // lies past the last screen.
    for (int i = 0; it.rem != 0 && i < screenNumber; ++i) {
        xcb_screen_next(&it);
    }
    if (it.rem == 0) {
        xcb_disconnect(connection_);
        throw Error(std::string(kX11ErrorDomain), 0,
                    "The X display has no screen " + std::to_string(screenNumber));
    }
    screen_ = it.data;
}

X11Connection::~X11Connection() {
    xcb_disconnect(connection_);
}

xcb_atom_t X11Connection::atom(std::string_view name) {
    std::lock_guard lock(atomsMutex_);
    const std::string key(name);
    if (const auto it = atoms_.find(key); it != atoms_.end()) {
        return it->second;
    }
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(key.size()), key.data()),
        nullptr));
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    // Only an answered name is cached, so a failed request is asked again at the next call.
    if (reply) {
        atoms_.emplace(key, value);
    }
    return value;
}

xcb_get_property_cookie_t X11Connection::requestProperty(xcb_window_t window, xcb_atom_t property,
                                                         xcb_atom_t type, std::uint32_t maxWords) {
    return xcb_get_property(connection_, 0, window, property, type, 0, maxWords);
}

std::optional<X11Connection::Property> X11Connection::property(xcb_get_property_reply_t* reply) {
    if (reply == nullptr || reply->type == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    Property result;
    result.type = reply->type;
    result.format = reply->format;
    const int length = xcb_get_property_value_length(reply);
    result.bytes.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                        static_cast<std::size_t>(length));
    return result;
}

std::optional<X11Connection::Property> X11Connection::readProperty(xcb_get_property_cookie_t cookie) {
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection_, cookie, nullptr));
    return property(reply.get());
}

std::vector<std::uint32_t> X11Connection::words(const std::optional<Property>& property) {
    std::vector<std::uint32_t> result;
    if (!property || property->format != 32 || property->bytes.size() < 4) {
        return result;
    }
    // Whole items only: 10 bytes give 2 words. The copy avoids reading the string's bytes through
    // a pointer of another type.
    result.resize(property->bytes.size() / 4);
    std::memcpy(result.data(), property->bytes.data(), result.size() * 4);
    return result;
}

bool X11Connection::hasExtension(const xcb_extension_t* extension) {
    const xcb_query_extension_reply_t* data =
        xcb_get_extension_data(connection_, const_cast<xcb_extension_t*>(extension));
    return data != nullptr && data->present != 0;
}

} // namespace qv
