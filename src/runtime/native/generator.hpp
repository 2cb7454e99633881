// Native generator functions: a C++ coroutine returning Generator is the body of a
// generator function. `co_yield value` suspends it, and what co_yield gives back is
// the value sent in (or None); an exception thrown into the generator is raised at
// the co_yield as a PythonError.
//
// The generator object owns the body's arguments and the body receives them as
// Handles, so that the garbage collector sees them: a generator in a reference
// cycle is finalised (its pending finally blocks run) and freed like a Python one.
// References that the body's own locals hold across a co_yield are not visible to
// the collector, so a body keeps what it needs across a yield in its arguments.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

#include "object.hpp"

namespace native {

class Generator {
public:
    struct promise_type {
        Object yielded;
        Object sent;
        std::optional<PythonError> thrown;
        std::exception_ptr failure;

        Generator get_return_object() { return Generator(Handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { failure = std::current_exception(); }

        auto yield_value(Object value) noexcept {
            yielded = std::move(value);
            struct Resumption {
                promise_type& promise;
                bool await_ready() noexcept { return false; }
                void await_suspend(std::coroutine_handle<>) noexcept {}
                Object await_resume() {
                    if (promise.thrown) {
                        PythonError error = std::move(*promise.thrown);
                        promise.thrown.reset();
                        throw error;
                    }
                    return std::move(promise.sent);
                }
            };
            return Resumption{*this};
        }
    };
    using Handle = std::coroutine_handle<promise_type>;

    explicit Generator(Handle coroutine) noexcept : coroutine_(coroutine) {}
    Generator(Generator&& other) noexcept : coroutine_(std::exchange(other.coroutine_, {})) {}
    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;
    ~Generator() {
        if (coroutine_) coroutine_.destroy();
    }
    Handle release() noexcept { return std::exchange(coroutine_, {}); }

private:
    Handle coroutine_;
};

}  // namespace native
