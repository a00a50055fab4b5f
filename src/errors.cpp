/*
 * Turns a captured exception into text: a TextError's text, other exceptions' UTF-8 what(), a
 * fixed fallback, or empty when null.
 */
#include "errors.h"

QString errorText(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const TextError &e) {
        return e.text();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
    return {};
}
