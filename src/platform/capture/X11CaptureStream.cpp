/*
 * Records one display area or one window of an X server into pixel buffers and hands them to the
 * stream's outputs at a limited frame rate, on a thread that each start creates. That thread opens
 * its own X connection, reports the start, then loops: check for a stop, apply changed settings,
 * drain X events, produce a frame, and sleep until the next frame time or a wake-up. X events only
 * set flags such as damaged or layout dirty, and the frame step turns those flags into a grab, an
 * optional recomposition, a cursor overlay and a conversion. Callers never touch the X state: they
 * set fields in a block shared with the thread and write to an eventfd. The thread releases
 * everything from X before the final callbacks run, so those may restart or release the stream.
 */
#include "platform/capture/X11CaptureStream.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include "platform/capture/FrameConverter.h"
#include "platform/capture/X11Connection.h"
#include "platform/capture/X11ShareableContent.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/HostClock.h"

namespace qv {

namespace {

// Frames held by outputs beyond the queue depth (the engine keeps its last frames to re-send them); past
// this the pool runs dry and frames are dropped.
constexpr std::size_t kHeldFrameAllowance = 16;
// Seconds per frame at 60 frames a second, the lower bound that frameInterval() puts on the
// configured interval.
constexpr double kFastestFrameInterval = 1.0 / 60.0;
constexpr auto kDisplayCheckInterval = std::chrono::seconds(1);

// A rectangle in pixels whose right and bottom edges, x + width and y + height, lie just outside
// it.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool isEmpty() const { return width <= 0 || height <= 0; }
    // Rectangles that only touch give an empty result. For example, {0, 0, 100, 100} and {80, 90,
    // 50, 50} give left 80, top 90, right 100 and bottom 100, so {80, 90, 20, 10}.
    PixelRect intersection(const PixelRect& o) const {
        const int left = std::max(x, o.x);
        const int top = std::max(y, o.y);
        const int right = std::min(x + width, o.x + o.width);
        const int bottom = std::min(y + height, o.y + o.height);
        return right > left && bottom > top ? PixelRect{left, top, right - left, bottom - top} : PixelRect{};
    }
};

/// A System V shared-memory segment attached to the X server and to us.
class ShmSegment {
public:
    explicit ShmSegment(X11Connection& x) : x_(x) {}
    ~ShmSegment() { release(); }

    std::uint8_t* data() const { return data_; }
    xcb_shm_seg_t id() const { return segment_; }

    // Makes the segment hold at least the given number of bytes. It only grows, and growing
    // replaces the segment: the old contents are lost and data() and id() change, so neither may
    // be kept across a call. When growing fails nothing stays attached, and the next call tries
    // again.
    bool reserve(std::size_t bytes) {
        if (bytes <= size_) {
            return true;
        }
        release();
        const int shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (shmid < 0) {
            return false;
        }
        void* address = shmat(shmid, nullptr, 0);
        // shmat reports failure as the address -1, not as null.
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(shmid, IPC_RMID, nullptr);
            return false;
        }
        segment_ = xcb_generate_id(x_.get());
        // The checked request waits for the server's answer, so the server has attached, or
        // refused, before the segment is marked for removal.
        XcbReply<xcb_generic_error_t> error(
            xcb_request_check(x_.get(), xcb_shm_attach_checked(x_.get(), segment_, shmid, 0)));
        // Once both sides are attached the segment can be marked for removal: it goes when both detach, also
        // when this process dies.
        shmctl(shmid, IPC_RMID, nullptr);
        // The server refused, so only our own attachment is left to undo; the segment is already
        // marked and goes with it.
        if (error) {
            shmdt(address);
            segment_ = 0;
            return false;
        }
        data_ = static_cast<std::uint8_t*>(address);
        size_ = bytes;
        return true;
    }

private:
    void release() {
        if (data_ != nullptr) {
            xcb_shm_detach(x_.get(), segment_);
            // Without the flush the detach could wait in the output buffer, and the server would
            // keep the memory until something else was sent.
            xcb_flush(x_.get());
            shmdt(data_);
        }
        data_ = nullptr;
        size_ = 0;
        segment_ = 0;
    }

    X11Connection& x_;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    xcb_shm_seg_t segment_ = 0;
};

// One viewable child of the root window. The filter is matched against the client and its process,
// while painting reads the outer window, so a frame's decorations appear or vanish together with
// the client.
struct Toplevel {
    xcb_window_t id = 0;
    PixelRect rect; // inside the border, in root coordinates
    bool mapped = false;
    xcb_window_t client = 0;
    std::optional<pid_t> pid;
};

// The error for a source that is gone: display unplugged, window closed or connection lost. Thrown
// anywhere below the capture loop, it ends the run.
Error noSource(std::string what) {
    return captureStreamError(CaptureStreamErrorCode::noCaptureSource, std::move(what));
}

} // namespace

// The capture thread's own state, built, used and destroyed by run() on that thread, so none of it
// is locked. It holds the X connection, what is being captured, and the flags that carry news from
// drainEvents() to tick().
struct X11CaptureStream::Worker {
    X11CaptureStream& stream;
    // Declared before the segments and therefore destroyed after them, because releasing a segment
    // still sends a detach request on this connection.
    X11Connection x;
    // The frame being built, tightly packed at four bytes a pixel and as wide as the captured
    // area.
    ShmSegment image{x};
    // Holds one piece of a window or of the background while paint() copies it into the image.
    ShmSegment scratch{x};
    StreamConfiguration config;
    ContentFilter filter;
    // Pixels per unit of the display frames and source rectangles, which are multiplied by it
    // before they meet root coordinates.
    int scale = 1;

    bool hasXfixes = false;
    bool hasDamage = false;
    bool hasComposite = false;
    std::uint8_t damageEventBase = 0;
    // Zero also means that RandR is absent; drainEvents() tests it for that.
    std::uint8_t randrEventBase = 0;
    xcb_damage_damage_t damage = 0;
    // True when the source may have changed since the last grab. It starts true so that the first
    // tick produces a picture even on a still screen.
    bool damaged = true;
    // Stays true once set: the redirection belongs to the connection and lasts as long as it does,
    // so later settings reuse it.
    bool redirected = false;

    // What is captured: a display area (root coordinates) or a window.
    PixelRect displayArea;
    // Zero while a display is captured; much of the code below tells the two modes apart by this
    // value.
    xcb_window_t window = 0;
    int windowWidth = 0;
    int windowHeight = 0;
    bool windowMapped = true;

    // Set when the stack of top-level windows may have changed. Only compose() acts on it, so
    // captures that need no recomposition never pay for reading the window tree.
    bool layoutDirty = true;
    std::vector<Toplevel> toplevels; // bottom to top

    // The pointer position and cursor serial of the last read, kept to notice changes, since
    // pointer movement is not relied on to show up as damage.
    std::int16_t cursorX = -1;
    std::int16_t cursorY = -1;
    std::uint32_t cursorSerial = 0;
    XcbReply<xcb_xfixes_get_cursor_image_reply_t> cursor;

    FrameConverter converter;
    std::unique_ptr<PixelBufferPool> pool;
    std::shared_ptr<const FormatDescription> format;
    // Lets tick() announce a hidden window once instead of on every frame.
    FrameStatus lastStatus = FrameStatus::complete;
    Clock::HostTime lastDisplayCheck;

    Worker(X11CaptureStream& s, const std::string& displayName)
        : stream(s), x(displayName), filter(s.contentFilter()) {}

    ~Worker() {
        if (damage != 0) {
            xcb_damage_destroy(x.get(), damage);
        }
    }

    // Checks that the server can deliver usable images, then negotiates the optional extensions.
    // Each version query comes before any other request of its extension, as these protocols
    // expect, and applySettings() comes last because it depends on the flags set here. Missing
    // shared memory or an unsuitable pixel layout throws; a missing optional extension only leaves
    // its flag unset.
    void setUp() {
        // The extension is looked up first because xcb shuts the connection down when a request is
        // made for an extension that the server lacks.
        XcbReply<xcb_shm_query_version_reply_t> shm(
            x.hasExtension(&xcb_shm_id)
                ? xcb_shm_query_version_reply(x.get(), xcb_shm_query_version(x.get()), nullptr)
                : nullptr);
        if (!shm) {
            throw captureStreamError(CaptureStreamErrorCode::failedToStart,
                                     "The X server offers no shared memory");
        }
        // Offsets and strides below count four bytes a pixel, and drawCursor() reads each pixel as
        // one 32-bit word. The depth alone does not settle this, since a depth of 24 can also be
        // packed into 24 bits.
        bool thirtyTwoBits = false;
        const xcb_setup_t* setup = xcb_get_setup(x.get());
        for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem != 0; xcb_format_next(&it)) {
            if (it.data->depth == x.screen().root_depth && it.data->bits_per_pixel == 32) {
                thirtyTwoBits = true;
            }
        }
        if (!thirtyTwoBits || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
            throw captureStreamError(CaptureStreamErrorCode::failedToStart,
                                     "The X screen is not a 32-bit little-endian visual");
        }
        if (x.hasExtension(&xcb_xfixes_id)) {
            XcbReply<xcb_xfixes_query_version_reply_t> v(
                xcb_xfixes_query_version_reply(x.get(), xcb_xfixes_query_version(x.get(), 4, 0), nullptr));
            hasXfixes = v != nullptr;
        }
        if (x.hasExtension(&xcb_damage_id)) {
            XcbReply<xcb_damage_query_version_reply_t> v(
                xcb_damage_query_version_reply(x.get(), xcb_damage_query_version(x.get(), 1, 1), nullptr));
            hasDamage = v != nullptr;
            // Extension events are numbered from a base that the server assigns, so drainEvents()
            // needs it to recognise them.
            damageEventBase = xcb_get_extension_data(x.get(), &xcb_damage_id)->first_event;
        }
        if (x.hasExtension(&xcb_composite_id)) {
            XcbReply<xcb_composite_query_version_reply_t> v(xcb_composite_query_version_reply(
                x.get(), xcb_composite_query_version(x.get(), 0, 4), nullptr));
            hasComposite = v != nullptr;
        }
        if (x.hasExtension(&xcb_randr_id)) {
            XcbReply<xcb_randr_query_version_reply_t> v(
                xcb_randr_query_version_reply(x.get(), xcb_randr_query_version(x.get(), 1, 5), nullptr));
            randrEventBase = xcb_get_extension_data(x.get(), &xcb_randr_id)->first_event;
            xcb_randr_select_input(x.get(), x.root(),
                                   XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                       XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        }
        // On the root this reports creation, destruction, mapping, moves and restacking of the
        // top-level windows, which is what keeps the layout flag current.
        const std::uint32_t rootMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(x.get(), x.root(), XCB_CW_EVENT_MASK, &rootMask);
        applySettings();
    }

    // True when a display is captured with a filter that leaves something out or names what to
    // show. Without such a filter the grab of the root window is already the right picture, and a
    // window capture never needs composing.
    bool needsComposition() const {
        if (!filter.display()) {
            return false;
        }
        return !filter.showsDesktop() || !filter.windows().empty() || !filter.applications().empty();
    }

    // Looks the display up again by its id, so a moved or resized monitor is followed and a
    // missing one ends the capture. The result is in root pixels: at scale 2 a frame origin of 960
    // becomes 1920, while the display's width and height are used as they are.
    void resolveDisplay() {
        const Display wanted = *filter.display();
        const auto displays = X11ShareableContent::displays(x, scale);
        const auto it = std::find_if(displays.begin(), displays.end(),
                                     [&](const Display& d) { return d.displayID == wanted.displayID; });
        if (it == displays.end()) {
            throw noSource("The captured display is no longer connected");
        }
        const PixelRect whole{static_cast<int>(std::lround(it->frame.origin.x * scale)),
                              static_cast<int>(std::lround(it->frame.origin.y * scale)), it->width,
                              it->height};
        displayArea = whole;
        const Rect& source = config.sourceRect;
        // An empty source rectangle means the whole display. At scale 2 on a display at (1920, 0),
        // a source of (10, 20) sized 300 by 200 becomes the crop {1940, 40, 600, 400}, which is
        // then cut to the display.
        if (source.size.width > 0 && source.size.height > 0) {
            const PixelRect crop{whole.x + static_cast<int>(std::lround(source.origin.x * scale)),
                                 whole.y + static_cast<int>(std::lround(source.origin.y * scale)),
                                 static_cast<int>(std::lround(source.size.width * scale)),
                                 static_cast<int>(std::lround(source.size.height * scale))};
            displayArea = crop.intersection(whole);
            if (displayArea.isEmpty()) {
                throw captureStreamError(CaptureStreamErrorCode::invalidParameter,
                                         "The source rectangle lies outside the display");
            }
        }
    }

    // Takes over the stream's current configuration and filter, both at the start and after each
    // update. The old damage object goes first because it may watch another drawable; then the
    // source is resolved, redirected if needed and watched again. It throws when the new source
    // does not exist, which ends the capture.
    void applySettings() {
        config = stream.configuration();
        filter = stream.contentFilter();
        scale = X11ShareableContent::scaleOf(x);
        if (damage != 0) {
            xcb_damage_destroy(x.get(), damage);
            damage = 0;
        }
        xcb_drawable_t damaged_drawable = x.root();
        if (filter.window()) {
            window = filter.window()->windowID;
            XcbReply<xcb_get_geometry_reply_t> geometry(
                xcb_get_geometry_reply(x.get(), xcb_get_geometry(x.get(), window), nullptr));
            XcbReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
                x.get(), xcb_get_window_attributes(x.get(), window), nullptr));
            if (!geometry || !attributes) {
                throw noSource("The captured window no longer exists");
            }
            windowWidth = geometry->width;
            windowHeight = geometry->height;
            windowMapped = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            // Setting an event mask replaces the whole mask of this client, so the bits already
            // selected are kept. The window's own structure events are needed because it may sit
            // inside a window manager's frame, where the root selection does not report it.
            const std::uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            xcb_change_window_attributes(x.get(), window, XCB_CW_EVENT_MASK, &mask);
            damaged_drawable = window;
        } else {
            window = 0;
            resolveDisplay();
            // The display has just been looked up, so the periodic check starts counting from
            // here.
            lastDisplayCheck = Clock::system().hostNow();
        }
        // Composite keeps every top-level window's own contents, so a window reads whole even when covered,
        // and an area can be recomposed without the windows the filter leaves out.
        if (hasComposite && !redirected && (filter.window() || needsComposition())) {
            xcb_composite_redirect_subwindows(x.get(), x.root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            redirected = true;
        }
        if (hasDamage) {
            damage = xcb_generate_id(x.get());
            // At this level the server reports once when the damaged region stops being empty and
            // then stays silent until the region is cleared. That keeps a busy screen from
            // flooding the queue, but it makes the subtract in drainEvents() essential.
            xcb_damage_create(x.get(), damage, damaged_drawable, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        }
        // A new source, crop or size needs a fresh picture even if nothing on the screen moves.
        damaged = true;
        layoutDirty = true;
        xcb_flush(x.get());
    }

    // Handles every queued X event; throws noCaptureSource when the source went away.
    void drainEvents() {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(x.get())) {
            XcbReply<xcb_generic_event_t> event(raw);
            // The top bit marks events sent by another client and is masked off. Errors of
            // unchecked requests arrive here too, with type 0, and match no branch, so a request
            // that hits a vanished window does not end the capture by itself.
            const std::uint8_t type = event->response_type & 0x7f;
            if (hasDamage && type == damageEventBase + XCB_DAMAGE_NOTIFY) {
                damaged = true;
                // Empties the whole damaged region, which arms the next report. The loop does this
                // before the grab, so drawing that happens in between is at worst captured twice,
                // never missed.
                xcb_damage_subtract(x.get(), reinterpret_cast<xcb_damage_notify_event_t*>(raw)->damage,
                                    XCB_NONE, XCB_NONE);
            } else if (randrEventBase != 0 && (type == randrEventBase + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                               type == randrEventBase + XCB_RANDR_NOTIFY)) {
                // The display may have moved, changed size or gone; the last case throws out of
                // the loop. A captured window does not depend on the monitors.
                if (!window) {
                    resolveDisplay();
                }
                damaged = true;
                layoutDirty = true;
            } else if (type == XCB_DESTROY_NOTIFY) {
                if (window != 0 && reinterpret_cast<xcb_destroy_notify_event_t*>(raw)->window == window) {
                    throw noSource("The captured window was closed");
                }
                layoutDirty = true;
            } else if (type == XCB_CONFIGURE_NOTIFY) {
                const auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(raw);
                // Stores the new size for the next grab, which would otherwise ask for the old
                // rectangle of a window that may have shrunk.
                if (window != 0 && e->window == window) {
                    windowWidth = e->width;
                    windowHeight = e->height;
                    damaged = true;
                }
                layoutDirty = true;
            } else if (type == XCB_MAP_NOTIFY || type == XCB_UNMAP_NOTIFY) {
                const auto window_of = type == XCB_MAP_NOTIFY
                                           ? reinterpret_cast<xcb_map_notify_event_t*>(raw)->window
                                           : reinterpret_cast<xcb_unmap_notify_event_t*>(raw)->window;
                if (window != 0 && window_of == window) {
                    windowMapped = type == XCB_MAP_NOTIFY;
                }
                damaged = true;
                layoutDirty = true;
            } else if (type == XCB_REPARENT_NOTIFY || type == XCB_CIRCULATE_NOTIFY ||
                       type == XCB_CREATE_NOTIFY) {
                layoutDirty = true;
            }
        }
        // Polling sends nothing by itself. The subtract requests would stay in the output buffer
        // while the thread sleeps, and no new damage would be reported.
        xcb_flush(x.get());
    }

    // ---- composition ---------------------------------------------------------------------------------

    std::optional<pid_t> pidOf(xcb_window_t w) {
        const auto words = X11Connection::words(
            x.readProperty(x.requestProperty(w, x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL)));
        return words.empty() ? std::nullopt : std::optional<pid_t>(static_cast<pid_t>(words[0]));
    }

    // Only the presence of the property counts, not its type or value.
    bool isClient(xcb_window_t w) {
        return x.readProperty(x.requestProperty(w, x.atom("WM_STATE"), XCB_ATOM_ANY, 2)).has_value();
    }

    // The managed client inside a top-level frame: the first window at most two levels down (the frame itself
    // included) that the window manager marks with WM_STATE; without a window manager, the window itself.
    xcb_window_t clientOf(xcb_window_t frame) {
        if (isClient(frame)) {
            return frame;
        }
        // Searches level by level, so a direct child wins over a grandchild. With a frame that
        // holds a container that holds the client, the first round checks the container and queues
        // it, and the second finds the client among its children.
        std::vector<xcb_window_t> level{frame};
        for (int depth = 0; depth < 2; ++depth) {
            std::vector<xcb_window_t> next;
            for (const xcb_window_t parent : level) {
                XcbReply<xcb_query_tree_reply_t> tree(
                    xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), parent), nullptr));
                // The window went away during the search; its siblings are still worth checking.
                if (!tree) {
                    continue;
                }
                const xcb_window_t* children = xcb_query_tree_children(tree.get());
                for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
                    if (isClient(children[i])) {
                        return children[i];
                    }
                    next.push_back(children[i]);
                }
            }
            level = std::move(next);
        }
        return frame;
    }

    // Rebuilds the list from the root's children in the order the server gives them, bottom to
    // top, which compose() relies on for painting. The flag is cleared first, and changes that
    // happen during the reading arrive as events that set it again.
    void refreshLayout() {
        layoutDirty = false;
        toplevels.clear();
        XcbReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), x.root()), nullptr));
        if (!tree) {
            return;
        }
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        // All requests are sent before the first reply is awaited, so this part costs about one
        // round trip instead of two for each window. Replies are matched to the children by index.
        std::vector<xcb_get_geometry_cookie_t> geometry;
        std::vector<xcb_get_window_attributes_cookie_t> attributes;
        for (int i = 0; i < count; ++i) {
            geometry.push_back(xcb_get_geometry(x.get(), children[i]));
            attributes.push_back(xcb_get_window_attributes(x.get(), children[i]));
        }
        for (int i = 0; i < count; ++i) {
            XcbReply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(x.get(), geometry[i], nullptr));
            XcbReply<xcb_get_window_attributes_reply_t> a(
                xcb_get_window_attributes_reply(x.get(), attributes[i], nullptr));
            // Leaves out windows that vanished since the tree was read, input-only windows, which
            // have no pixels, and windows that are not viewable.
            if (!g || !a || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY ||
                a->map_state != XCB_MAP_STATE_VIEWABLE) {
                continue;
            }
            Toplevel t;
            t.id = children[i];
            // X places a window by the outer corner of its border, while its pixel (0, 0) lies
            // inside. A window at x 100 with a border of 2 therefore starts at 102.
            t.rect = {g->x + g->border_width, g->y + g->border_width, g->width, g->height};
            t.mapped = true;
            t.client = clientOf(children[i]);
            t.pid = pidOf(t.client);
            toplevels.push_back(t);
        }
    }

    bool shows(const Toplevel& t) const { return filter.capturesWindow(t.client, t.pid); }

    // Copies the `piece` (root coordinates) of `drawable` at `origin` into the image of `area`.
    bool paint(xcb_drawable_t drawable, int originX, int originY, const PixelRect& piece,
               const PixelRect& area) {
        if (!scratch.reserve(std::size_t(piece.width) * piece.height * 4)) {
            return false;
        }
        XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            x.get(),
            xcb_shm_get_image(
                x.get(), drawable, static_cast<std::int16_t>(piece.x - originX),
                static_cast<std::int16_t>(piece.y - originY), static_cast<std::uint16_t>(piece.width),
                static_cast<std::uint16_t>(piece.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, scratch.id(), 0),
            nullptr));
        if (!reply) {
            return false;
        }
        // Each row lands at its place in the wider image. With an area of {1920, 0, 1920, 1080}
        // and a piece that starts at (2000, 50), the first row begins at pixel 50 * 1920 + 80 =
        // 96080, which is byte 384320.
        for (int row = 0; row < piece.height; ++row) {
            std::memcpy(image.data() +
                            (std::size_t(piece.y - area.y + row) * area.width + (piece.x - area.x)) * 4,
                        scratch.data() + std::size_t(row) * piece.width * 4, std::size_t(piece.width) * 4);
        }
        return true;
    }

    // Puts back what lies behind all windows, taken from the pixmap that the root window's
    // property names. That pixmap is read in root coordinates, hence the origin of zero. When
    // there is none, or it cannot be read for this region, the region becomes black.
    void fillBackground(const PixelRect& region, const PixelRect& area) {
        const auto rootPixmap = X11Connection::words(
            x.readProperty(x.requestProperty(x.root(), x.atom("_XROOTPMAP_ID"), XCB_ATOM_PIXMAP)));
        if (!rootPixmap.empty() && rootPixmap[0] != 0 && paint(rootPixmap[0], 0, 0, region, area)) {
            return;
        }
        for (int row = 0; row < region.height; ++row) {
            auto* out = reinterpret_cast<std::uint32_t*>(
                image.data() + (std::size_t(region.y - area.y + row) * area.width + (region.x - area.x)) * 4);
            std::fill(out, out + region.width, 0u);
        }
    }

    // Redraws the parts of `area` that the filter changes: the whole area for the filters that name what to
    // show, else the rectangles of the windows it leaves out.
    void compose(const PixelRect& area) {
        if (layoutDirty) {
            refreshLayout();
        }
        // Say a left-out window covers {100, 100, 400, 300} and a shown one {300, 200, 400, 400}.
        // The first becomes a region that gets the background, then the shown window's part inside
        // it, {300, 200, 200, 200}. The rest of the shown window keeps its pixels from the root
        // grab.
        std::vector<PixelRect> regions;
        if (!filter.showsDesktop()) {
            regions.push_back(area);
        } else {
            for (const Toplevel& t : toplevels) {
                if (!shows(t)) {
                    if (const PixelRect r = t.rect.intersection(area); !r.isEmpty()) {
                        regions.push_back(r);
                    }
                }
            }
        }
        for (const PixelRect& region : regions) {
            if (filter.showsDesktop()) {
                fillBackground(region, area);
            } else {
                for (int row = 0; row < region.height; ++row) {
                    std::memset(
                        image.data() +
                            (std::size_t(region.y - area.y + row) * area.width + (region.x - area.x)) * 4,
                        0, std::size_t(region.width) * 4);
                }
            }
            // Bottom to top, so that upper windows cover lower ones as on the screen. A window
            // that cannot be read is passed over and leaves what was painted beneath it.
            for (const Toplevel& t : toplevels) {
                if (shows(t)) {
                    if (const PixelRect piece = t.rect.intersection(region); !piece.isEmpty()) {
                        paint(t.id, t.rect.x, t.rect.y, piece, area);
                    }
                }
            }
        }
    }

    // ---- cursor -----------------------------------------------------------------------------------------

    // Reads the pointer and cursor; true when either changed since the last read.
    bool pollCursor() {
        if (!config.showsCursor || !hasXfixes) {
            return false;
        }
        XcbReply<xcb_xfixes_get_cursor_image_reply_t> reply(
            xcb_xfixes_get_cursor_image_reply(x.get(), xcb_xfixes_get_cursor_image(x.get()), nullptr));
        if (!reply) {
            return false;
        }
        const bool changed =
            reply->x != cursorX || reply->y != cursorY || reply->cursor_serial != cursorSerial;
        cursorX = reply->x;
        cursorY = reply->y;
        cursorSerial = reply->cursor_serial;
        cursor = std::move(reply);
        return changed;
    }

    // Blends the cursor (premultiplied ARGB) over the image of `area` (root coordinates).
    void drawCursor(const PixelRect& area) {
        if (!config.showsCursor || !cursor) {
            return;
        }
        const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
        // The pointer position marks the hot spot, so the picture starts that far up and to the
        // left. At x 2 with a hot spot of 5 and an area at 0, left is -3: the loop below starts at
        // column 3 and writes to pixel 0, which clips the part outside.
        const int left = cursor->x - cursor->xhot - area.x;
        const int top = cursor->y - cursor->yhot - area.y;
        for (int row = std::max(0, -top); row < cursor->height && top + row < area.height; ++row) {
            auto* out =
                reinterpret_cast<std::uint32_t*>(image.data() + std::size_t(top + row) * area.width * 4);
            for (int col = std::max(0, -left); col < cursor->width && left + col < area.width; ++col) {
                const std::uint32_t c = pixels[row * cursor->width + col];
                const std::uint32_t alpha = c >> 24;
                if (alpha == 0) {
                    continue;
                }
                std::uint32_t& d = out[left + col];
                // The cursor's colour is already multiplied by its alpha, so only the pixel below
                // is weighted. With alpha 128, a cursor value of 64 over 200 gives 64 + 200 * 127
                // / 255 = 64 + 99 = 163. The limit of 255 keeps a channel from spilling into the
                // next one.
                auto channel = [&](int shift) {
                    const std::uint32_t s = (c >> shift) & 0xFF;
                    const std::uint32_t t = (d >> shift) & 0xFF;
                    return std::min<std::uint32_t>(255, s + t * (255 - alpha) / 255) << shift;
                };
                d = channel(0) | channel(8) | channel(16);
            }
        }
    }

    // ---- frames -----------------------------------------------------------------------------------------

    SampleTimingInfo timing(const MediaTime& now) const {
        const double interval = frameInterval();
        return {MediaTime::makeWithSeconds(interval, HostClock::kTimescale), now, MediaTime::invalid()};
    }

    // The time between ticks and the duration stamped on samples. Invalid, infinite, zero or too
    // short settings fall back to 1/60 second: 1/30 is kept, while 1/120 becomes 1/60.
    double frameInterval() const {
        const double seconds = config.minimumFrameInterval.seconds();
        return std::isfinite(seconds) && seconds > kFastestFrameInterval ? seconds : kFastestFrameInterval;
    }

    // Sends a sample without an image that carries only a status, so outputs learn that the stream
    // is alive though there is no new picture.
    void deliverStatus(FrameStatus status, const MediaTime& now) {
        auto sample = SampleBuffer::create(nullptr, 1, {timing(now)});
        if (sample) {
            stream.deliver(sample->withSampleAttachment(kFrameInfoStatus, static_cast<std::int64_t>(status)),
                           StreamOutputType::screen);
        }
        lastStatus = status;
    }

    // Produces at most one sample for the current frame time: a blank or idle status, or a
    // complete picture. It expects drainEvents() to have run just before, so that size, mapping
    // and damage are current. It throws when the captured display has gone.
    void tick() {
        const MediaTime now = HostClock::now();
        // Monitors set by a client (RandR 1.5) come and go without an event: look again every second.
        if (window == 0 && Clock::system().hostNow() - lastDisplayCheck >= kDisplayCheckInterval) {
            lastDisplayCheck = Clock::system().hostNow();
            resolveDisplay();
        }
        // Read before the early returns below, because a moved cursor alone is reason enough for a
        // new picture.
        const bool cursorMoved = pollCursor();
        // An unmapped window has no contents to grab. Blank is sent once on the change, unlike
        // idle, which is repeated on each quiet tick.
        if (window != 0 && !windowMapped) {
            if (lastStatus != FrameStatus::blank) {
                deliverStatus(FrameStatus::blank, now);
            }
            return;
        }
        // Without the damage extension there is no way to know that nothing changed, so each tick
        // then grabs a picture.
        if (hasDamage && !damaged && !cursorMoved) {
            deliverStatus(FrameStatus::idle, now);
            return;
        }
        // Cleared ahead of the work so that the exhausted pool further down can set it again.
        damaged = false;

        // A window is grabbed in its own coordinates, starting at zero; a display is grabbed from
        // the root window in root coordinates.
        const PixelRect area = window != 0 ? PixelRect{0, 0, windowWidth, windowHeight} : displayArea;
        if (area.isEmpty() || !image.reserve(std::size_t(area.width) * area.height * 4)) {
            return;
        }
        XcbReply<xcb_shm_get_image_reply_t> grabbed(xcb_shm_get_image_reply(
            x.get(),
            xcb_shm_get_image(x.get(), window != 0 ? window : x.root(), static_cast<std::int16_t>(area.x),
                              static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                              static_cast<std::uint16_t>(area.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                              image.id(), 0),
            nullptr));
        if (!grabbed) {
            return; // the window was unmapped between the event and the grab: the next event tells
        }
        // The cursor position is in root coordinates, so a window's image needs the window's place
        // on the root. With the window at (300, 200), a pointer at (350, 260) is drawn around (50,
        // 60) in the image.
        PixelRect cursorArea = area;
        if (window != 0) {
            XcbReply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
                x.get(), xcb_translate_coordinates(x.get(), window, x.root(), 0, 0), nullptr));
            cursorArea.x = at ? at->dst_x : 0;
            cursorArea.y = at ? at->dst_y : 0;
        } else if (needsComposition() && redirected) {
            // Has to come before the cursor is drawn, since the repainted regions would cover it.
            compose(area);
        }
        // Images read from the X server do not contain the cursor, so it is added here.
        drawCursor(cursorArea);

        // A configured size of zero or less means the captured size, so the output then follows a
        // resized window.
        const int outWidth = config.width > 0 ? config.width : area.width;
        const int outHeight = config.height > 0 ? config.height : area.height;
        // Buffers have a fixed size and format, so any change needs a new pool and a matching
        // description. The queue depth is held between 1 and 8 before the allowance is added: a
        // depth of 3 gives 19 buffers and a depth of 20 gives 24.
        if (!pool || pool->width() != outWidth || pool->height() != outHeight ||
            pool->pixelFormat() != config.pixelFormat) {
            pool = std::make_unique<PixelBufferPool>(config.pixelFormat, outWidth, outHeight,
                                                     std::size_t(std::clamp(config.queueDepth, 1, 8)) +
                                                         kHeldFrameAllowance);
            format = FormatDescription::makeVideo(config.pixelFormat, {outWidth, outHeight});
        }
        std::shared_ptr<PixelBuffer> buffer = pool->acquire();
        // The outputs hold all buffers, so this frame is dropped. Its damage has already been
        // consumed, and without the flag a screen that then stays still would never show its last
        // change.
        if (!buffer) {
            damaged = true; // try again next tick
            return;
        }
        Rect content;
        if (!converter.convert(image.data(), area.width, area.height, area.width * 4, *buffer,
                               config.colorMatrix, &content)) {
            return;
        }
        auto sample = SampleBuffer::createReadyWithImageBuffer(std::move(buffer), format, timing(now));
        if (!sample) {
            return;
        }
        // How much the picture was scaled to fit the buffer: an area 1920 wide that fills 960
        // pixels gives 0.5. The width is not zero here, as empty areas returned earlier.
        const double contentScale = content.size.width / area.width;
        stream.deliver(
            sample->withSampleAttachment(kFrameInfoStatus, static_cast<std::int64_t>(FrameStatus::complete))
                .withSampleAttachment(kFrameInfoScaleFactor, static_cast<double>(scale))
                .withSampleAttachment(kFrameInfoContentScale, contentScale)
                .withSampleAttachment(kFrameInfoContentRectX, content.origin.x)
                .withSampleAttachment(kFrameInfoContentRectY, content.origin.y)
                .withSampleAttachment(kFrameInfoContentRectW, content.size.width)
                .withSampleAttachment(kFrameInfoContentRectH, content.size.height),
            StreamOutputType::screen);
        lastStatus = FrameStatus::complete;
    }
};

// ---- the stream ------------------------------------------------------------------------------------------

/// What the stream and its capture thread share. The thread holds it too: a stream released by the last
/// holder inside a callback on that thread (a start completion, say) leaves the thread valid state to wind
/// down with, and the thread no longer touches the stream.
struct X11CaptureStream::Shared {
    std::string displayName;
    SystemSoundSourceFactory soundFactory;
    // Readable when there is something for the thread to look at. It is non-blocking, so neither a
    // waker nor the reading thread can get stuck on it.
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    std::mutex mutex;
    X11CaptureStream* owner = nullptr; // null once the stream is being destroyed
    bool running = false;
    bool stopRequested = false;
    // Kept from an accepted stop until the thread has wound down, which is when the caller is
    // told.
    CaptureCompletion stopCompletion;
    // Atomic because updates set it without taking the mutex.
    std::atomic<bool> settingsChanged{false};

    ~Shared() { ::close(wakeFd); }

    // An eventfd adds the written values up, so several calls before the thread reads merge into
    // one wake-up. Callers set their state first and wake afterwards.
    void wake() const {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }

    /// The stream while it is not being destroyed; null from then on.
    X11CaptureStream* stream() {
        std::lock_guard lock(mutex);
        return owner;
    }

    /// Hands system sound (from the sound source's thread) to the stream's outputs while the stream lives.
    void deliverSound(const SampleBuffer& sample) {
        // Under the lock: a stream being destroyed waits for a delivery in progress before it goes.
        std::lock_guard lock(mutex);
        if (owner != nullptr) {
            owner->deliver(sample, StreamOutputType::audio);
        }
    }
};

std::shared_ptr<X11CaptureStream> X11CaptureStream::create(std::string displayName, ContentFilter filter,
                                                           StreamConfiguration configuration,
                                                           std::weak_ptr<StreamDelegate> delegate,
                                                           SystemSoundSourceFactory soundFactory) {
    return std::shared_ptr<X11CaptureStream>(
        new X11CaptureStream(std::move(displayName), std::move(filter), std::move(configuration),
                             std::move(delegate), std::move(soundFactory)));
}

// Only stores the parameters; no connection is opened until the capture thread runs. The owner is
// set without the lock because no other thread knows the shared state yet.
X11CaptureStream::X11CaptureStream(std::string displayName, ContentFilter filter,
                                   StreamConfiguration configuration, std::weak_ptr<StreamDelegate> delegate,
                                   SystemSoundSourceFactory soundFactory)
    : CaptureStream(std::move(filter), std::move(configuration), std::move(delegate)),
      shared_(std::make_shared<Shared>()) {
    shared_->displayName = std::move(displayName);
    shared_->soundFactory = std::move(soundFactory);
    shared_->owner = this;
}

// Clearing the owner under the lock cuts off sound delivery and error reports, and the stop
// request ends the loop. A stop completion that is still pending is called by the thread as it
// winds down.
X11CaptureStream::~X11CaptureStream() {
    std::thread thread;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopRequested = true;
        shared_->owner = nullptr;
        thread = std::move(thread_);
    }
    // The lock is released before this point because the thread needs the same mutex to see the
    // stop and to finish; joining while holding it would never return.
    shared_->wake();
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) {
            // Released by the last holder inside a callback of its own thread: the thread winds down on the
            // shared state alone.
            thread.detach();
        } else {
            thread.join();
        }
    }
}

// Returns without waiting for the capture to begin. The completion runs on the new thread once
// setup has succeeded or failed, except when the stream is already running, where it is called at
// once on the caller's thread.
void X11CaptureStream::startCapture(CaptureCompletion completion) {
    std::unique_lock lock(shared_->mutex);
    if (shared_->running) {
        // Completions are called without the lock, so they may call back into the stream.
        lock.unlock();
        completion(captureStreamError(CaptureStreamErrorCode::attemptToStartStreamState,
                                      "The stream is already running"));
        return;
    }
    // Set before the thread exists, so that a second start arriving meanwhile is refused.
    shared_->running = true;
    shared_->stopRequested = false;
    // The old thread object has to be emptied before a new thread is assigned to it, since
    // assigning over a joinable std::thread terminates the process.
    std::thread previous = std::move(thread_);
    // The previous run has ended (running was false); its thread only needs joining.
    if (previous.joinable()) {
        // True when a completion of the previous run starts the stream again; a thread cannot join
        // itself, and this one is about to end anyway.
        if (previous.get_id() == std::this_thread::get_id()) {
            previous.detach();
        } else {
            previous.join();
        }
    }
    thread_ = std::thread([shared = shared_, completion = std::move(completion)]() mutable {
        run(std::move(shared), std::move(completion));
    });
}

// Only asks for the stop. The completion is called from the capture thread after it has released
// the X connection and the sound source. A stream that is not running, or is already stopping,
// gets an error at once.
void X11CaptureStream::stopCapture(CaptureCompletion completion) {
    bool accepted = false;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->running && !shared_->stopRequested) {
            shared_->stopRequested = true;
            shared_->stopCompletion = std::move(completion);
            accepted = true;
        }
    }
    if (!accepted) {
        completion(captureStreamError(CaptureStreamErrorCode::attemptToStopStreamState,
                                      "The stream is not running"));
        return;
    }
    // Cuts the thread's sleep short, so the stop does not wait for the next frame time.
    shared_->wake();
}

// Stores the settings before raising the flag, so a thread that sees the flag also finds the new
// values. The completion means accepted, not applied: settings the thread cannot use end the
// capture later. Without a running capture, the next start picks them up.
void X11CaptureStream::updateConfiguration(StreamConfiguration configuration, CaptureCompletion completion) {
    setConfiguration(std::move(configuration));
    shared_->settingsChanged = true;
    shared_->wake();
    completion(std::nullopt);
}

// Works like updateConfiguration(); a filter that names a window which no longer exists therefore
// shows up as the stream stopping, not as an error here.
void X11CaptureStream::updateContentFilter(ContentFilter filter, CaptureCompletion completion) {
    setContentFilter(std::move(filter));
    shared_->settingsChanged = true;
    shared_->wake();
    completion(std::nullopt);
}

// Ends a run: marks the stream as startable again, then tells whoever needs to know. An error is
// reported only when nobody had asked for a stop, and a pending stop completes without an error
// even if the capture failed meanwhile.
void X11CaptureStream::finish(Shared& shared, const std::optional<Error>& error) {
    CaptureCompletion stopped;
    bool wasStopped = false;
    X11CaptureStream* stream = nullptr;
    {
        std::lock_guard lock(shared.mutex);
        shared.running = false;
        wasStopped = shared.stopRequested;
        stopped = std::move(shared.stopCompletion);
        // Moving from a callback does not promise to leave it empty, and a leftover could be
        // called again by a later run.
        shared.stopCompletion = nullptr;
        stream = shared.owner;
    }
    // A stream destroyed on another thread waits for this thread before it goes; one destroyed on this
    // thread is null here.
    if (error && !wasStopped && stream != nullptr) {
        stream->reportStop(error);
    }
    if (stopped) {
        stopped(std::nullopt);
    }
}

// The body of the capture thread: set up, report the start, loop, then tear down. Failures before
// the start is reported go to the start completion, later ones to finish(). The shared state is
// passed by value, so it lives until this function returns.
void X11CaptureStream::run(std::shared_ptr<Shared> shared, CaptureCompletion startCompletion) {
    // Touches the stream only while shared->stream() answers it: a callback made here may release it.
    X11CaptureStream* stream = shared->stream();
    std::unique_ptr<Worker> worker;
    std::unique_ptr<SystemSoundSource> sound;
    std::optional<Error> soundError;
    std::mutex soundErrorMutex;
    try {
        if (stream == nullptr) {
            throw captureStreamError(CaptureStreamErrorCode::failedToStart,
                                     "The stream was released before it started");
        }
        worker = std::make_unique<Worker>(*stream, shared->displayName);
        worker->setUp();
        const StreamConfiguration config = stream->configuration();
        if (config.capturesAudio && shared->soundFactory) {
            sound = shared->soundFactory(config);
        }
        if (sound) {
            try {
                Shared* state = shared.get(); // outlives the sound source, stopped below
                sound->start([state](const SampleBuffer& sample) { state->deliverSound(sample); },
                             [state, &soundError, &soundErrorMutex](const Error& error) {
                                 // Called by the sound source while the loop runs, so the error is
                                 // only noted under its own lock and the loop is woken to act on
                                 // it.
                                 std::lock_guard lock(soundErrorMutex);
                                 soundError = error;
                                 state->wake();
                             });
            } catch (const Error& error) {
                throw captureStreamError(CaptureStreamErrorCode::failedToStart,
                                         "System sound cannot be recorded: " + error.description());
            }
        }
    } catch (const Error& error) {
        // An X display that cannot be reached is the screen permission missing.
        const Error reported =
            error.domain() == kCaptureStreamErrorDomain
                ? error
                : captureStreamError(CaptureStreamErrorCode::userDeclined, error.description());
        // Closes the X connection and drops the worker's reference to the stream before the
        // completions run, since they may release the stream.
        worker.reset();
        CaptureCompletion stopped;
        {
            // The state is settled before any callback, so the start completion may already start
            // the stream again. A stop requested during setup has its completion taken here and
            // called after the failed start is reported.
            std::lock_guard lock(shared->mutex);
            shared->running = false;
            stopped = std::move(shared->stopCompletion);
            shared->stopCompletion = nullptr;
        }
        startCompletion(reported);
        if (stopped) {
            stopped(std::nullopt);
        }
        return;
    }
    startCompletion(std::nullopt);

    std::optional<Error> failure;
    Clock& clock = Clock::system();
    // Due at once, so the first picture comes without waiting an interval.
    auto next = clock.hostNow();
    try {
        while (true) {
            {
                std::lock_guard lock(shared->mutex);
                // A stream being destroyed (perhaps by the completion above) sets both.
                if (shared->stopRequested || shared->owner == nullptr) {
                    break;
                }
            }
            {
                std::lock_guard lock(soundErrorMutex);
                if (soundError) {
                    failure = captureStreamError(CaptureStreamErrorCode::systemStoppedStream,
                                                 "System sound failed: " + soundError->description());
                    break;
                }
            }
            // Reads and clears in one step: an update that arrives while the settings are being
            // applied sets the flag again and is handled on the next turn.
            if (shared->settingsChanged.exchange(false)) {
                worker->applySettings();
            }
            const auto now = clock.hostNow();
            if (now >= next) {
                // Needed even when the socket looks quiet, because xcb also queues events that it
                // reads while waiting for replies, and ppoll cannot see those.
                worker->drainEvents();
                worker->tick();
                const auto interval =
                    std::chrono::nanoseconds(static_cast<std::int64_t>(worker->frameInterval() * 1e9));
                // Counts from the planned time, not from now, so small delays do not add up. With
                // an interval of 33 ms, a tick planned for 0 that ends at 50 finds 33 already past
                // and moves the next one to 83.
                next += interval;
                if (next <= clock.hostNow()) {
                    next = clock.hostNow() + interval; // fell behind: skip the missed frames
                }
            }
            const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - clock.hostNow());
            // Splits the wait into whole seconds and the remainder: 1,500,000,000 ns becomes 1 s
            // and 500,000,000 ns. A time already past becomes zero, so ppoll then only checks the
            // descriptors.
            const timespec timeout{
                static_cast<time_t>(std::max<std::int64_t>(0, wait.count()) / 1'000'000'000),
                static_cast<long>(std::max<std::int64_t>(0, wait.count()) % 1'000'000'000)};
            pollfd fds[2] = {{worker->x.fileDescriptor(), POLLIN, 0}, {shared->wakeFd, POLLIN, 0}};
            // An interrupted wait returns -1 and simply leads to another turn of the loop.
            if (::ppoll(fds, 2, &timeout, nullptr) > 0) {
                // Reading resets the counter; otherwise the descriptor would stay readable and the
                // loop would spin without sleeping.
                if ((fds[1].revents & POLLIN) != 0) {
                    std::uint64_t count = 0;
                    (void)!::read(shared->wakeFd, &count, sizeof count);
                }
                if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    // Events are handled between frames as well, so a closed window ends the
                    // capture without waiting for the next frame time.
                    worker->drainEvents();
                }
            }
            // A broken connection only makes polls and requests come back empty, so it has to be
            // asked for explicitly.
            if (!worker->x.isAlive()) {
                throw noSource("The connection to the X display was lost");
            }
        }
    } catch (const Error& error) {
        failure = error;
    }
    // The source's callbacks refer to local variables of this function and to the shared state, so
    // it has to be silent before they go.
    if (sound) {
        sound->stop();
    }
    // Releases the X resources first, so that whoever finish() tells about the end finds them
    // gone.
    worker.reset();
    finish(*shared, failure);
}

} // namespace qv
