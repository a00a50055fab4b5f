// Screens and top-level windows of the X11 display, with thumbnails, for the share picker.
// Kept apart from the rest of the engine because Xlib's macros (None, Bool, Status, ...)
// collide with Qt's and GStreamer's names.
#pragma once

#include "../rtc_types.h"

#include <QSize>

namespace quavel::rtc::gst {

/// Ids are "screen:<n>" and "window:<xid>" (hexadecimal), which getDisplayMedia takes.
/// Without a display the list is empty.
QList<DesktopSource> x11DesktopSources(const QList<DesktopSource::Type> &types, QSize thumbnailSize);

} // namespace quavel::rtc::gst
