#pragma once

#include <QString>

// The Persian text of a quota duration, shared by the quota card, the room's status bar,
// its quota banner and call-ended dialog, and the accounts console: whole hours and
// minutes, or seconds under a minute. Numbers use ASCII digits; only zero is the fixed
// text "۰ دقیقه".
QString formatDuration(qint64 seconds);
