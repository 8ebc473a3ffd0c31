// Event checks that look only in Xlib's queue leave what the X server sent
// on the socket until a pass reads the connection.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <string>

#include "unit_xvfb.h"
#include "xqueue.h"

namespace {

class XQueue : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display_name = unit::start_xvfb(&xvfb_pid); }
    static void TearDownTestSuite() { unit::stop_xvfb(xvfb_pid); }

    void SetUp() override {
        ASSERT_FALSE(display_name.empty());
        d = XOpenDisplay(display_name.c_str());
        other = XOpenDisplay(display_name.c_str());
        ASSERT_NE(d, nullptr);
        ASSERT_NE(other, nullptr);
        w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
        XSelectInput(d, w, PropertyChangeMask);
        XSync(d, False);
    }
    void TearDown() override {
        if (d) XCloseDisplay(d);
        if (other) XCloseDisplay(other);
    }

    // A PropertyNotify for w, read into d's queue.
    void queue_property_event() {
        const unsigned char v = 1;
        XChangeProperty(d, w, XA_CUT_BUFFER1, XA_STRING, 8, PropModeReplace, &v, 1);
        XSync(d, False);
        ASSERT_GT(XEventsQueued(d, QueuedAlready), 0);
    }

    // A ClientMessage for w from the other connection, waiting unread on d's socket.
    void send_client_message() {
        XEvent ev = {};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XA_STRING;
        ev.xclient.format = 32;
        XSendEvent(other, w, False, NoEventMask, &ev);
        XSync(other, False);
        ASSERT_TRUE(socket_readable(2000));
    }

    bool socket_readable(int ms) {
        struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }

    static std::string display_name;
    static pid_t xvfb_pid;
    Display *d = nullptr, *other = nullptr;
    Window w = 0;
};

std::string XQueue::display_name;
pid_t XQueue::xvfb_pid = -1;

TEST_F(XQueue, QueuedCheckNeitherReadsNorTakesWhatTheSocketHolds) {
    ASSERT_NO_FATAL_FAILURE(queue_property_event());
    ASSERT_NO_FATAL_FAILURE(send_client_message());
    XEvent ev;
    // The queue holds another event: XCheckTypedEvent would read the socket here.
    EXPECT_FALSE(check_queued_event(d, ClientMessage, &ev));
    EXPECT_TRUE(socket_readable(0));
    ASSERT_TRUE(check_queued_event(d, PropertyNotify, &ev));
    EXPECT_EQ(ev.xproperty.window, w);
    EXPECT_FALSE(check_queued_event(d, PropertyNotify, &ev));

    EXPECT_EQ(read_x_events(d), 1);
    EXPECT_FALSE(socket_readable(0));
    ASSERT_TRUE(check_queued_event(d, ClientMessage, &ev));
    EXPECT_EQ(ev.xclient.window, w);
    EXPECT_EQ(XEventsQueued(d, QueuedAlready), 0);
}

TEST_F(XQueue, CheckWithOneReadFindsWhatIsQueuedAndWhatArrived) {
    ASSERT_NO_FATAL_FAILURE(queue_property_event());
    XEvent ev;
    // Found in the queue; the next one only after a read.
    EXPECT_TRUE(check_x_event(d, PropertyNotify, &ev));
    ASSERT_NO_FATAL_FAILURE(send_client_message());
    ASSERT_TRUE(check_x_event(d, ClientMessage, &ev));
    EXPECT_EQ(ev.xclient.window, w);
    EXPECT_FALSE(check_x_event(d, ClientMessage, &ev));
}

}  // namespace
