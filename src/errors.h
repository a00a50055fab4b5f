#pragma once

#include <QString>
#include <QByteArray>
#include <exception>

// A failure that carries a text fit to show the user (or, for technical failures,
// to show in a details box). `text()` is the failure's text form.
class TextError : public std::exception
{
public:
    explicit TextError(QString text) : m_text(std::move(text)), m_utf8(m_text.toUtf8()) {}
    const QString &text() const noexcept { return m_text; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_text;
    QByteArray m_utf8;
};

// A non-2xx reply of the service; the text is its "detail" or "Request failed ({status})".
class ApiException : public TextError
{
public:
    explicit ApiException(QString message) : TextError(std::move(message)) {}
    const QString &message() const noexcept { return text(); }
};

// Status 401 or 403: the session is missing, expired or revoked, or the action is forbidden.
class UnauthorizedException : public ApiException
{
public:
    using ApiException::ApiException;
};

// The platform HTTP client failed before a reply arrived (connection refused, TLS, DNS...).
class NetworkError : public TextError
{
public:
    using TextError::TextError;
};

// A 2xx reply whose body could not be decoded as JSON (or in its charset). Deliberately
// not an ApiException: it means the peer is not the service we expect.
class DecodeError : public TextError
{
public:
    using TextError::TextError;
};

// The text form of whatever a failed operation threw.
QString errorText(std::exception_ptr error);
