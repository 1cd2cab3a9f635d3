#include "platform/window_finder.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Windows may vanish while they are walked; Xlib's default handler would then end
// the process. The handler is process-wide, so it is swapped in only for the
// length of one call and never while another call holds it.
std::mutex errorHandlerLock;
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

class XSession {
  public:
    explicit XSession(const std::string& displayName)
        : guard_(errorHandlerLock),
          display_(XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str())) {
        if (display_) previous_ = XSetErrorHandler(IgnoreXError);
    }
    ~XSession() {
        if (!display_) return;
        XSync(display_, False);
        XSetErrorHandler(previous_);
        XCloseDisplay(display_);
    }
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    Display* get() const { return display_; }

  private:
    std::lock_guard<std::mutex> guard_;
    Display* display_;
    int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

// Property bytes of one window, or nothing when the window has no such property.
bool ReadProperty(Display* d, Window w, Atom property, Atom type, std::vector<unsigned char>& out,
                  int& format) {
    Atom actualType = 0;
    int actualFormat = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // A window title is short; 64 KiB of property is far more than any title.
    if (XGetWindowProperty(d, w, property, 0, 16384, False, type, &actualType, &actualFormat,
                           &items, &after, &data) != Success) {
        return false;
    }
    bool ok =
        data != nullptr && actualType != None && (type == AnyPropertyType || actualType == type);
    if (ok) {
        size_t bytes = items * (actualFormat == 32 ? sizeof(long) : actualFormat / 8);
        out.assign(data, data + bytes);
        format = actualFormat;
    }
    if (data) XFree(data);
    return ok;
}

// The window's title in UTF-8: _NET_WM_NAME when it has one, else WM_NAME in
// whatever encoding it was written (Qt writes COMPOUND_TEXT for titles that are not
// Latin-1, other programs STRING or UTF8_STRING).
bool WindowTitle(Display* d, Window w, Atom netWmName, Atom utf8String, std::string& title) {
    std::vector<unsigned char> bytes;
    int format = 0;
    if (ReadProperty(d, w, netWmName, utf8String, bytes, format) && format == 8) {
        title.assign(bytes.begin(), bytes.end());
        return true;
    }
    XTextProperty prop{};
    if (!XGetWMName(d, w, &prop) || prop.value == nullptr) return false;
    bool ok = false;
    if (prop.encoding == utf8String || prop.encoding == XA_STRING) {
        if (prop.encoding == utf8String) {
            title.assign(reinterpret_cast<char*>(prop.value), prop.nitems);
            ok = true;
        } else {
            // STRING is Latin-1.
            title.clear();
            for (unsigned long i = 0; i < prop.nitems; ++i) {
                unsigned char c = prop.value[i];
                if (c < 0x80) {
                    title += static_cast<char>(c);
                } else {
                    title += static_cast<char>(0xC0 | (c >> 6));
                    title += static_cast<char>(0x80 | (c & 0x3F));
                }
            }
            ok = true;
        }
    } else {
        char** list = nullptr;
        int count = 0;
        if (Xutf8TextPropertyToTextList(d, &prop, &list, &count) >= Success && list) {
            title.clear();
            for (int i = 0; i < count; ++i) title += list[i];
            ok = true;
            XFreeStringList(list);
        }
    }
    XFree(prop.value);
    return ok;
}

bool HasTitle(Display* d, Window w, const std::string& wanted, Atom netWmName, Atom utf8String) {
    std::string title;
    return WindowTitle(d, w, netWmName, utf8String, title) && title == wanted;
}

std::vector<Window> Children(Display* d, Window w) {
    Window root = 0, parent = 0;
    Window* kids = nullptr;
    unsigned int n = 0;
    std::vector<Window> out;
    if (XQueryTree(d, w, &root, &parent, &kids, &n) && kids) {
        out.assign(kids, kids + n);
        XFree(kids);
    }
    return out;
}

}  // namespace

unsigned long FindTopLevelWindow(const std::string& title, const std::string& displayName) {
    XSession session(displayName);
    Display* d = session.get();
    if (!d) return 0;
    Window root = DefaultRootWindow(d);
    Atom netWmName = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8String = XInternAtom(d, "UTF8_STRING", False);

    // A window manager lists its managed windows; that is the quick way and the only
    // one that sees client windows it keeps inside frames of its own.
    std::vector<unsigned char> bytes;
    int format = 0;
    if (ReadProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW, bytes,
                     format) &&
        format == 32) {
        const long* ids = reinterpret_cast<const long*>(bytes.data());
        size_t n = bytes.size() / sizeof(long);
        for (size_t i = 0; i < n; ++i) {
            Window w = static_cast<Window>(ids[i]);
            if (HasTitle(d, w, title, netWmName, utf8String)) return w;
        }
    }

    // Without a window manager, or for windows it does not list (unmapped ones among
    // them), walk the tree: top-level windows are the root's children, or, where a
    // window manager has reparented them, the children of those frames.
    for (Window frame : Children(d, root)) {
        if (HasTitle(d, frame, title, netWmName, utf8String)) return frame;
        for (Window client : Children(d, frame)) {
            if (HasTitle(d, client, title, netWmName, utf8String)) return client;
        }
    }
    return 0;
}

bool RestoreAndRaiseWindow(unsigned long window, const std::string& displayName) {
    XSession session(displayName);
    Display* d = session.get();
    if (!d || window == 0) return false;
    Window root = DefaultRootWindow(d);
    Window w = static_cast<Window>(window);

    // Mapping a minimised (iconic) window brings it back to the normal state; the
    // window manager, if any, restores its former place and size.
    XMapRaised(d, w);

    XEvent ev;
    std::memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, ActiveWindowAtomName(), False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // source: a pager, which window managers obey at once
    ev.xclient.data.l[1] = CurrentTime;
    ev.xclient.data.l[2] = 0;
    // To the window manager, which activates the window; and to the window's own
    // program, which without a window manager has to repaint and focus itself.
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
    return true;
}

const char* ActiveWindowAtomName() { return "_NET_ACTIVE_WINDOW"; }

unsigned long ActiveWindowAtom(const std::string& displayName) {
    XSession session(displayName);
    Display* d = session.get();
    if (!d) return 0;
    return XInternAtom(d, ActiveWindowAtomName(), False);
}

bool DisplayAvailable(const std::string& displayName) {
    XSession session(displayName);
    return session.get() != nullptr;
}
