// The one error type of the project: a chain of context messages, outermost
// first. Whoever reports an error to a person shows message() only.
#pragma once

#include <exception>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorl {

class Error : public std::exception {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Wraps this error in an outer message ("Failed to connect to daemon: ...").
    Error context(std::string outer) const& {
        Error e = *this;
        e.chain_.insert(e.chain_.begin(), std::move(outer));
        return e;
    }
    Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }

    const std::string& message() const noexcept { return chain_.front(); }
    const std::vector<std::string>& chain() const noexcept { return chain_; }
    const char* what() const noexcept override { return chain_.front().c_str(); }

private:
    std::vector<std::string> chain_;
};

// What a failed result throws when its value is taken anyway; an error type
// other than Error provides its own overload, found by argument lookup.
inline const Error& as_exception(const Error& e) noexcept { return e; }

// An expected-style result for I/O paths where exceptions would be noise.
template <class T, class E = Error>
class BasicResult {
public:
    BasicResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    BasicResult(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { check(); return std::get<0>(v_); }
    const T& value() const& { check(); return std::get<0>(v_); }
    T&& value() && { check(); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

    // Into the project-wide result, the error becoming one link of a chain.
    BasicResult<T, Error> to_result() &&
        requires(!std::is_same_v<E, Error>)
    {
        if (ok()) return BasicResult<T, Error>(std::get<0>(std::move(v_)));
        return BasicResult<T, Error>(Error(as_exception(std::get<1>(v_))));
    }

private:
    void check() const {
        if (!ok()) throw as_exception(std::get<1>(v_));
    }
    std::variant<T, E> v_;
};

template <class E>
class BasicResult<void, E> {
public:
    BasicResult() = default;
    BasicResult(E error) : err_(std::move(error)), failed_(true) {}

    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    void value() const {
        if (failed_) throw as_exception(err_);
    }
    const E& error() const& { return err_; }
    E&& error() && { return std::move(err_); }

private:
    E err_{""};
    bool failed_ = false;
};

template <class T>
using Result = BasicResult<T, Error>;

}  // namespace quorl
