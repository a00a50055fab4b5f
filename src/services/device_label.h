#pragma once

#include <QString>

// Names this device for the login request and turns a session's platform identifier
// into its Persian label.
class DeviceLabel
{
public:
    // The computer's host name when it is 1 to 39 characters long, else "ویندوز".
    static QString name();
    // The rule of `name()` applied to a given host name (empty: could not be read).
    static QString nameFor(const QString &hostName);
    // Persian label of a platform identifier; identifiers are matched exactly.
    static QString labelFor(const QString &platform);
};
