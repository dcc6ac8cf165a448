#pragma once

#include <functional>
#include <thread>

#include <xcb/xcb.h>

namespace qv {

/// Reads the events of one xcb connection on a thread of its own and hands each to `onEvent` there (the event
/// is freed afterwards), until the connection breaks or the reader is destroyed. Destruction waits for a call
/// in progress; no call happens afterwards. The connection stays the caller's and must outlive the reader.
class XcbEventThread {
public:
    XcbEventThread(xcb_connection_t* connection, const char* threadName,
                   std::function<void(const xcb_generic_event_t&)> onEvent);
    ~XcbEventThread();
    XcbEventThread(const XcbEventThread&) = delete;
    XcbEventThread& operator=(const XcbEventThread&) = delete;

private:
    void run(const char* threadName);

    xcb_connection_t* connection_;
    std::function<void(const xcb_generic_event_t&)> onEvent_;
    int wakeFd_ = -1;
    std::thread thread_;
};

} // namespace qv
