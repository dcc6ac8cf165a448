// The reader of an xcb connection's events on a private X server, destroyed by the handler it calls: the
// owner of a pointer grab lets it go from the grab's own click.

#include "platform/desktop/XcbEventThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>

#include "support/XServerQueries.h"
#include "support/XvfbSession.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A client message to a window of the connection's own, which the server hands back to that connection.
void sendToSelf(xcb_connection_t* connection, xcb_window_t window) {
    xcb_client_message_event_t message;
    std::memset(&message, 0, sizeof message);
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = XCB_ATOM_STRING;
    xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
}

TEST(XcbEventThreadOnX, ItsOwnHandlerMayDestroyItAndNothingIsCalledAfterwards) {
    XvfbSession xvfb{XvfbOptions{64, 64, false}};
    xcb_connection_t* connection = connectToDisplay(xvfb.display());
    ASSERT_EQ(xcb_connection_has_error(connection), 0);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_window_t window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);

    std::mutex mutex;
    std::unique_ptr<XcbEventThread> reader;
    std::atomic<int> calls{0};
    // Let go with the handler: once the reader's thread has ended and released it.
    std::promise<void> released;
    std::shared_ptr<void> handlerAlive(nullptr, [&released](void*) { released.set_value(); });
    {
        std::lock_guard lock(mutex);
        reader = std::make_unique<XcbEventThread>(
            connection, "qv.test.reader",
            [&mutex, &reader, &calls, handlerAlive](const xcb_generic_event_t&) {
                ++calls;
                std::unique_ptr<XcbEventThread> self;
                {
                    std::lock_guard lock(mutex);
                    self = std::move(reader);
                }
                self.reset();
            });
    }
    handlerAlive.reset();
    // Two at once: the second may already wait in xcb's queue when the first destroys the reader.
    sendToSelf(connection, window);
    sendToSelf(connection, window);
    xcb_flush(connection);

    ASSERT_EQ(released.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(calls.load(), 1);
    xcb_disconnect(connection);
}

} // namespace
} // namespace qv
