/*
 * Lists each X screen and, on request, the viewable named top-level windows on it, as
 * DesktopSource entries with ids, names and thumbnails. Every call opens its own display
 * connection and closes it before returning. Windows come from the window manager's
 * _NET_CLIENT_LIST when that can be read, otherwise from the root window's children. Thumbnails
 * come from XGetImage and are only made for 32-bit pixel images; other depths give a null
 * thumbnail.
 */
#include "x11_sources.h"

#include <QImage>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quavel::rtc::gst {

namespace {

// Returns a null image when the window is unmapped, zero-sized, cannot be read or is not 32 bits
// per pixel. An invalid thumbnailSize returns the full-size image; otherwise the image is fitted
// inside it, e.g. 1920x1080 into 320x320 gives 320x180.
QImage grab(Display *display, Window window, QSize thumbnailSize)
{
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display, window, &attrs) || attrs.map_state != IsViewable || attrs.width <= 0 || attrs.height <= 0)
        return {};
    XImage *image = XGetImage(display, window, 0, 0, unsigned(attrs.width), unsigned(attrs.height), AllPlanes, ZPixmap);
    if (!image)
        return {};
    QImage out;
    if (image->bits_per_pixel == 32) {
        // 32-bit ZPixmap on little-endian X servers is BGRX, i.e. QImage::Format_RGB32.
        out = QImage(reinterpret_cast<const uchar *>(image->data), image->width, image->height, image->bytes_per_line,
                     QImage::Format_RGB32)
                  .copy();
    }
    XDestroyImage(image);
    if (out.isNull() || !thumbnailSize.isValid())
        return out;
    return out.scaled(thumbnailSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// Returns an empty string when neither property is set; the caller skips such windows.
QString windowName(Display *display, Window window)
{
    // Prefer the UTF-8 _NET_WM_NAME; fall back to the legacy WM_NAME.
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    // With only_if_exists False both atoms are created if the server lacks them, so the lookup
    // always has a valid atom.
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    QString name;
    // The length is counted in 32-bit units, so at most 4096 bytes of the name are read; count is
    // the number of 8-bit items for a UTF-8 string.
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success && data) {
        name = QString::fromUtf8(reinterpret_cast<const char *>(data), int(count));
        XFree(data);
    }
    if (name.isEmpty()) {
        char *legacy = nullptr;
        if (XFetchName(display, window, &legacy) && legacy) {
            name = QString::fromLocal8Bit(legacy);
            XFree(legacy);
        }
    }
    return name;
}

QList<Window> topLevelWindows(Display *display, Window root)
{
    QList<Window> out;
    // A window manager lists the application windows; without one, take the root's children.
    const Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", True);
    if (clientList != 0) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        // At most 4096 window ids are read from the list.
        if (XGetWindowProperty(display, root, clientList, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success
            && data) {
            const auto *windows = reinterpret_cast<const Window *>(data);
            for (unsigned long i = 0; i < count; ++i)
                out.append(windows[i]);
            XFree(data);
            return out;
        }
    }
    Window rootReturn = 0, parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, root, &rootReturn, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i)
            out.append(children[i]);
        if (children)
            XFree(children);
    }
    return out;
}

} // namespace

// An empty types list means both screens and windows. Screen n gets id "screen:n" and name "Screen
// n+1"; windows get the xid in hexadecimal, e.g. xid 255 gives "window:0xff".
QList<DesktopSource> x11DesktopSources(const QList<DesktopSource::Type> &types, QSize thumbnailSize)
{
    QList<DesktopSource> out;
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return out;
    const bool screens = types.isEmpty() || types.contains(DesktopSource::Type::Screen);
    const bool windows = types.isEmpty() || types.contains(DesktopSource::Type::Window);
    for (int s = 0; s < ScreenCount(display); ++s) {
        const Window root = RootWindow(display, s);
        if (screens) {
            DesktopSource source;
            source.id = QStringLiteral("screen:%1").arg(s);
            source.name = QStringLiteral("Screen %1").arg(s + 1);
            source.type = DesktopSource::Type::Screen;
            source.thumbnail = grab(display, root, thumbnailSize);
            out.append(source);
        }
        if (!windows)
            continue;
        for (Window w : topLevelWindows(display, root)) {
            XWindowAttributes attrs;
            // Unmapped windows and override-redirect windows such as menus and tooltips are not
            // offered.
            if (!XGetWindowAttributes(display, w, &attrs) || attrs.map_state != IsViewable || attrs.override_redirect)
                continue;
            const QString name = windowName(display, w);
            if (name.isEmpty())
                continue;
            DesktopSource source;
            source.id = QStringLiteral("window:0x%1").arg(qulonglong(w), 0, 16);
            source.name = name;
            source.type = DesktopSource::Type::Window;
            source.thumbnail = grab(display, w, thumbnailSize);
            out.append(source);
        }
    }
    XCloseDisplay(display);
    return out;
}

} // namespace quavel::rtc::gst
