#pragma once

#include <functional>
#include <memory>
#include <thread>

#include <xcb/xcb.h>

namespace qv {

/// Reads the events of one xcb connection on a thread of its own and hands each to `onEvent` there (the event
/// is freed afterwards), until the connection breaks or the reader is destroyed. Destruction waits for a call
/// in progress; no call happens afterwards. The connection stays the caller's and must outlive the reader.
///
/// `onEvent` may destroy the reader (an owner letting go from its own event): the thread then ends once that
/// call returns, without touching the connection again, and `onEvent` is released there.
class XcbEventThread {
public:
    XcbEventThread(xcb_connection_t* connection, const char* threadName,
                   std::function<void(const xcb_generic_event_t&)> onEvent);
    ~XcbEventThread();
    XcbEventThread(const XcbEventThread&) = delete;
    XcbEventThread& operator=(const XcbEventThread&) = delete;

    /// Makes the reader look at the connection's queue again. Call after any request made on the connection
    /// from another thread: xcb may read events off the socket into its queue while it waits to write or for
    /// a reply, and the reader, asleep on the socket, would not see them until the next one arrives.
    void drain();

private:
    struct State;
    static void run(const std::shared_ptr<State>& state, const char* threadName);

    // Shared with the thread, which outlives the reader when the reader is destroyed from its own handler.
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace qv
