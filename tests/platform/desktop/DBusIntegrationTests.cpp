/*
 * Starts a private bus daemon in a test and opens two connections to it, one serving an Echo
 * object and one calling it or listening for its Ping signal. Calls and signals thus travel
 * through a real daemon rather than within a connection. The test body blocks while it waits for
 * an answer, so handlers run on another thread, and what they share with the test is atomic or
 * handed over by a promise. A handler's state is declared before the registration that points to
 * it, so it outlives that registration.
 */
#include "platform/desktop/DBus.h"

#include "platform/base/Error.h"
#include "support/DBusDaemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

namespace qv {
namespace {

// A tiny service: Echo(s) -> s, and a signal Ping(s) it can emit.
struct EchoService {
    std::atomic<int> calls{0};

    static int echo(sd_bus_message* message, void* userdata, sd_bus_error*) {
        static_cast<EchoService*>(userdata)->calls++;
        const char* text = nullptr;
        // The string belongs to the message, so it is used for the reply here and not kept.
        int result = sd_bus_message_read(message, "s", &text);
        return result < 0 ? result : sd_bus_reply_method_return(message, "s", text);
    }
};

const sd_bus_vtable kEchoVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "s", "s", EchoService::echo, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("Ping", "s", 0),
    SD_BUS_VTABLE_END,
};

// Returns the echoed text, or "error: " followed by the D-Bus error name, so a caller can tell
// both outcomes from one string.
std::string callEcho(DBusConnection& client, const std::string& text) {
    return client.run([&](sd_bus* bus) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int result = sd_bus_call_method(bus, "test.Quorvia.Echo", "/test/echo", "test.Quorvia.Echo", "Echo",
                                        &error, &reply, "s", text.c_str());
        std::string answer = result < 0 ? std::string("error: ") + (error.name ? error.name : "?") : "";
        const char* got = nullptr;
        if (result >= 0 && sd_bus_message_read(reply, "s", &got) >= 0) {
            // Copies the text, which points into the reply, before the reply is released below.
            answer = got;
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return answer;
    });
}

void emitPing(DBusConnection& service, const std::string& text) {
    service.run([&](sd_bus* bus) {
        return sd_bus_emit_signal(bus, "/test/echo", "test.Quorvia.Echo", "Ping", "s", text.c_str());
    });
}

TEST(DBusConnectionTest, ServesMethodsAndDeliversSignalsAcrossConnections) {
    DBusDaemon daemon;
    auto service = DBusConnection::openAddress(daemon.address());
    auto client = DBusConnection::openAddress(daemon.address());
    EchoService echo;
    auto object = service->addObject("/test/echo", "test.Quorvia.Echo", kEchoVtable, &echo);
    service->requestName("test.Quorvia.Echo");

    // Spaces and shell characters must come back unchanged, as the text travels as one typed
    // string.
    EXPECT_EQ(callEcho(*client, "a b; $(c)"), "a b; $(c)");
    EXPECT_EQ(echo.calls, 1);

    std::promise<std::string> received;
    auto match = client->matchSignal("", "/test/echo", "test.Quorvia.Echo", "Ping", [&](sd_bus_message* m) {
        const char* text = nullptr;
        sd_bus_message_read(m, "s", &text);
        received.set_value(text ? text : "");
    });
    emitPing(*service, "hello");
    auto future = received.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), "hello");

    // Without the object the method is unknown.
    object.reset();
    // rfind with position 0 matches at the start alone, so it gives 0 for an error answer and npos
    // for an echoed "x".
    EXPECT_NE(callEcho(*client, "x").rfind("error: ", 0), std::string::npos);
}

TEST(DBusConnectionTest, ASubscriptionDroppedInsideItsHandlerIsNeverCalledAgain) {
    DBusDaemon daemon;
    auto service = DBusConnection::openAddress(daemon.address());
    auto client = DBusConnection::openAddress(daemon.address());
    std::atomic<int> calls{0};
    // Declared before it is assigned, so that the handler can capture it by reference and drop it
    // while running.
    DBusSubscription match;
    match = client->matchSignal("", "/test/echo", "test.Quorvia.Echo", "Ping", [&](sd_bus_message*) {
        ++calls;
        match.reset();
    });
    // Both signals are queued before the client dispatches either.
    emitPing(*service, "one");
    emitPing(*service, "two");
    // A method round trip on the client's own service orders after both signals on the bus.
    EchoService echo;
    auto object = service->addObject("/test/echo", "test.Quorvia.Echo", kEchoVtable, &echo);
    service->requestName("test.Quorvia.Echo");
    EXPECT_EQ(callEcho(*client, "sync"), "sync");
    client->run([](sd_bus* bus) {
        // Dispatches until nothing is left (0) or an error occurs (negative), so a late second
        // Ping would be counted before the check.
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        return 0;
    });
    EXPECT_EQ(calls, 1);
}

TEST(DBusConnectionTest, AnUnreachableBusIsAnError) {
    EXPECT_THROW(DBusConnection::openAddress("unix:path=/nonexistent/qv-bus"), Error);
}

} // namespace
} // namespace qv
