/*
 * Checks what a new RecordingState holds, which writes notify its observers, and how elapsed
 * seconds turn into a session state. The notification tests first bring a state into position,
 * then attach a NotificationCounter, then make the one write under test, so the counts belong to
 * that write alone. Counts are kept by field name and compared with what the case expects.
 */
#include "widget/viewmodel/RecordingState.h"

#include "platform/capture/CaptureSession.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace qv {
namespace {

/// Counts the notifications of every tracked field of one state, by field name.
class NotificationCounter {
public:
    // The callbacks capture this counter, so it must stay in place for as long as the state can
    // notify it. Declare it after the state, as the tests do, so that it is destroyed first.
    explicit NotificationCounter(RecordingState& state) {
        watch(state.recordingLimitReached, "recordingLimitReached");
        watch(state.isPipelineActive, "isPipelineActive");
        watch(state.startupWaitingOn, "startupWaitingOn");
        watch(state.cameraDevices, "cameraDevices");
        watch(state.selectedCameraDevice, "selectedCameraDevice");
        watch(state.captureCameraSession, "captureCameraSession");
        watch(state.microphoneDevices, "microphoneDevices");
        watch(state.selectedMicrophoneDevice, "selectedMicrophoneDevice");
        watch(state.captureMicrophoneSession, "captureMicrophoneSession");
        watch(state.cameraGranted, "cameraGranted");
        watch(state.microphoneGranted, "microphoneGranted");
        // The session state is watched through its own observer call, not as a field, but lands in
        // the same map under "sessionState".
        tokens_.push_back(
            state.observeSessionState([this](const SessionState&) { ++counts_["sessionState"]; }));
    }

    // Hands over the counts and leaves the map empty. A field that did not notify has no entry at
    // all, so an empty map means that nothing was notified.
    std::map<std::string, int> take() { return std::exchange(counts_, {}); }

private:
    // The name is captured by value because the callback is used long after this call has
    // returned.
    template <class T> void watch(Observable<T>& field, std::string name) {
        tokens_.push_back(field.observe([this, name](const T&) { ++counts_[name]; }));
    }
    std::map<std::string, int> counts_;
    // Declared after counts_, so the tokens are destroyed before the map that the callbacks write
    // to.
    std::vector<ObserverToken> tokens_;
};

using Counts = std::map<std::string, int>;

TEST(RecordingStateTests, ANewStateIsIdleWithNothingChosenAndBothPermissions) {
    RecordingState state;
    EXPECT_EQ(state.sessionState(), SessionState::idle());
    EXPECT_FALSE(state.isPipelineActive.get());
    EXPECT_FALSE(state.recordingLimitReached.get());
    EXPECT_TRUE(state.startupWaitingOn.get().empty());
    EXPECT_TRUE(state.cameraDevices.get().empty());
    EXPECT_TRUE(state.microphoneDevices.get().empty());
    EXPECT_EQ(state.selectedCameraDevice.get().id, "none");
    EXPECT_EQ(state.selectedMicrophoneDevice.get().name, "None");
    EXPECT_TRUE(state.cameraGranted.get());
    EXPECT_TRUE(state.microphoneGranted.get());
    EXPECT_EQ(state.screenSize(), Size{});
}

// Each row runs on a state of its own. The whole map is compared, so a notification from a field
// the row does not list fails it just as a missing one does.
TEST(RecordingStateTests, WritesNotifyOnlyTheFieldsThatReallyChange) {
    // The session rows capture these two by reference and tell them apart by identity: setting the
    // same one again is silent, setting the other notifies once.
    const auto session = CaptureSession::create();
    const auto otherSession = CaptureSession::create();
    struct Case {
        const char* what;
        std::function<void(RecordingState&)> arrange;
        std::function<void(RecordingState&)> act;
        Counts expected;
    };
    const Case cases[] = {
        {"recording 5 again",
         [](RecordingState& s) { s.setSessionState(SessionState::recording(5)); },
         [](RecordingState& s) { s.setSessionState(SessionState::recording(5)); },
         {}},
        {"recording 4 to 5",
         [](RecordingState& s) { s.setSessionState(SessionState::recording(4)); },
         [](RecordingState& s) { s.setSessionState(SessionState::recording(5)); },
         {{"sessionState", 1}}},
        {"idle clears a live pipeline and its waits",
         [](RecordingState& s) {
             // Both pipeline fields must hold something first; clearing a field that is already
             // empty would not notify, and the row could not show that idle resets them.
             s.setSessionState(SessionState::recording(2));
             s.setPipelineActive(true);
             s.setStartupWaitingOn({"camera"});
         },
         [](RecordingState& s) { s.setSessionState(SessionState::idle()); },
         {{"sessionState", 1}, {"isPipelineActive", 1}, {"startupWaitingOn", 1}}},
        {"preparing clears them too",
         [](RecordingState& s) {
             s.setPipelineActive(true);
             s.setStartupWaitingOn({"screen", "microphone"});
         },
         [](RecordingState& s) { s.setSessionState(SessionState::preparing()); },
         {{"sessionState", 1}, {"isPipelineActive", 1}, {"startupWaitingOn", 1}}},
        {"paused leaves the pipeline alone",
         [](RecordingState& s) {
             // The state is still idle here, so the move to paused gives the single count. The
             // active pipeline and the wait for the screen survive it, unlike with idle and
             // preparing.
             s.setPipelineActive(true);
             s.setStartupWaitingOn({"screen"});
         },
         [](RecordingState& s) { s.setSessionState(SessionState::paused()); },
         {{"sessionState", 1}}},
        {"recording 0 leaves the pipeline alone",
         [](RecordingState& s) {
             // Recording at second 0 is a state of its own, not idle: the session notifies once
             // and the pipeline fields keep their values.
             s.setPipelineActive(true);
             s.setStartupWaitingOn({"screen"});
         },
         [](RecordingState& s) { s.setSessionState(SessionState::recording(0)); },
         {{"sessionState", 1}}},
        {"idle while already idle",
         [](RecordingState&) {},
         [](RecordingState& s) { s.setSessionState(SessionState::idle()); },
         {}},
        {"renamed cameras in the same order",
         [](RecordingState& s) {
             s.setCameraDevices({{"a", "Cam A"}, {"b", "Cam B"}});
         },
         [](RecordingState& s) {
             // The ids are still a, b in that order, so the lists count as equal although both
             // names differ.
             s.setCameraDevices({{"a", "Front"}, {"b", "Back"}});
         },
         {}},
        {"the same cameras in another order",
         [](RecordingState& s) {
             s.setCameraDevices({{"a", "Cam A"}, {"b", "Cam B"}});
         },
         [](RecordingState& s) {
             // Order is part of the comparison: a, b against b, a is a change even though the
             // devices are the same.
             s.setCameraDevices({{"b", "Cam B"}, {"a", "Cam A"}});
         },
         {{"cameraDevices", 1}}},
        {"the chosen microphone renamed",
         [](RecordingState& s) {
             s.setSelectedMicrophoneDevice({"m", "Mic"});
         },
         [](RecordingState& s) {
             s.setSelectedMicrophoneDevice({"m", "USB Mic"});
         },
         {}},
        {"another microphone chosen",
         [](RecordingState& s) {
             s.setSelectedMicrophoneDevice({"m", "Mic"});
         },
         [](RecordingState& s) {
             // The name stays "Mic" and only the id moves from m to n, which shows that the id
             // decides.
             s.setSelectedMicrophoneDevice({"n", "Mic"});
         },
         {{"selectedMicrophoneDevice", 1}}},
        {"no camera session, none set",
         [](RecordingState&) {},
         [](RecordingState& s) { s.setCameraSession(nullptr); },
         {}},
        {"the camera session already set",
         [&](RecordingState& s) { s.setCameraSession(session); },
         [&](RecordingState& s) { s.setCameraSession(session); },
         {}},
        {"another camera session",
         [&](RecordingState& s) { s.setCameraSession(session); },
         [&](RecordingState& s) { s.setCameraSession(otherSession); },
         {{"captureCameraSession", 1}}},
        {"the microphone session dropped",
         [&](RecordingState& s) { s.setMicrophoneSession(session); },
         [](RecordingState& s) { s.setMicrophoneSession(nullptr); },
         {{"captureMicrophoneSession", 1}}},
    };
    for (const auto& c : cases) {
        RecordingState state;
        c.arrange(state);
        // Attached only after arrange, or the writes that prepare the state would be counted too.
        NotificationCounter counter(state);
        c.act(state);
        // The row's text is printed on failure, and the loop goes on to the remaining rows.
        EXPECT_EQ(counter.take(), c.expected) << c.what;
    }
}

// The other side of the silent renames above: a write that is equal by id does not notify, but its
// value must still be stored. A setter that returned early on equal ids would leave "Old name"
// here.
TEST(RecordingStateTests, AnEqualDeviceWriteKeepsTheNewName) {
    RecordingState state;
    state.setSelectedCameraDevice({"cam", "Old name"});
    state.setSelectedCameraDevice({"cam", "New name"});
    state.setMicrophoneDevices({{"m", "Old"}});
    state.setMicrophoneDevices({{"m", "New"}});
    EXPECT_EQ(state.selectedCameraDevice.get().name, "New name");
    EXPECT_EQ(state.microphoneDevices.get().front().name, "New");
}

TEST(RecordingStateTests, ElapsedTimeShowsWholeSecondsFromAnyState) {
    struct Case {
        SessionState before;
        double seconds;
        SessionState after;
        int notifications;
    };
    const Case cases[] = {
        {SessionState::recording(12), 12.9, SessionState::recording(12), 0},
        {SessionState::recording(12), 13.0, SessionState::recording(13), 1},
        {SessionState::preparing(), 4.7, SessionState::recording(4), 1},
        {SessionState::idle(), 0.2, SessionState::recording(0), 1},
        {SessionState::paused(), 9.99, SessionState::recording(9), 1},
    };
    for (const auto& c : cases) {
        RecordingState state;
        state.setSessionState(c.before);
        NotificationCounter counter(state);
        state.updateElapsed(c.seconds);
        EXPECT_EQ(state.sessionState(), c.after) << c.seconds;
        // Indexing gives 0 when the field has no entry, which matches the row that expects no
        // notification.
        EXPECT_EQ(counter.take()["sessionState"], c.notifications) << c.seconds;
    }
}

} // namespace
} // namespace qv
