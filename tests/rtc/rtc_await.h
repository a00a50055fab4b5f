// Blocking waits for engine coroutines in tests. QCoro 0.8's waitFor never returns when the
// awaited task throws (its helper coroutine swallows the exception and the nested loop keeps
// running), so these catch inside the coroutine and rethrow here.
#pragma once

#include <QCoroTask>

#include <exception>
#include <optional>

namespace quavel::rtc::test {

template<typename T>
T run(QCoro::Task<T> &&task)
{
    std::exception_ptr error;
    std::optional<T> out;
    QCoro::waitFor([&]() -> QCoro::Task<void> {
        try {
            out = co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
    }());
    if (error)
        std::rethrow_exception(error);
    return std::move(*out);
}

inline void run(QCoro::Task<void> &&task)
{
    std::exception_ptr error;
    QCoro::waitFor([&]() -> QCoro::Task<void> {
        try {
            co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
    }());
    if (error)
        std::rethrow_exception(error);
}

} // namespace quavel::rtc::test
