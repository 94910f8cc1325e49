#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace qm {

// EMFILE or ENFILE: the process, or the system, has no descriptor to give.
bool out_of_descriptors(const std::error_code& ec);

// A failure as a chain of messages: the outermost context first, the root
// cause last. Every step that passes an error on wraps it with context().
class Error {
public:
    explicit Error(std::string message) { links_.push_back(std::move(message)); }

    // "{message} (os error {n})" for operating-system errors; the bare message
    // for errors of any other category (protocol layers, resolver).
    static Error from(const std::error_code& ec);

    [[nodiscard]] Error context(std::string outer) &&;
    [[nodiscard]] Error context(std::string outer) const&;

    // Outermost first.
    [[nodiscard]] std::vector<std::string> messages() const;
    [[nodiscard]] const std::string& outermost() const { return links_.back(); }

    // Calls f with each message, outermost first.
    template <class F>
    void for_each_message(F&& f) const {
        for (auto it = links_.rbegin(); it != links_.rend(); ++it) f(*it);
    }

    // "outer: inner: root"
    [[nodiscard]] std::string one_line() const;
    // The start-up report: "Error: outer", then "Caused by:" and the causes.
    [[nodiscard]] std::string report() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> links_;  // innermost first, so context() appends
};

// A value, or the reason there is none; the failure path is a plain return,
// never an exception. Result (an Error) and the protocol parsers' outcomes
// (the code to close with) are its two forms.
template <class T, class Failure>
class [[nodiscard]] ValueOr {
public:
    ValueOr(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    ValueOr(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

    [[nodiscard]] bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

protected:
    const Failure& why() const& { return std::get<1>(v_); }
    Failure&& why() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Failure> v_;
};

// Value-or-error.
template <class T>
class [[nodiscard]] Result : public ValueOr<T, Error> {
public:
    using ValueOr<T, Error>::ValueOr;

    const Error& error() const& { return this->why(); }
    Error&& error() && { return std::move(*this).why(); }
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    [[nodiscard]] bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { return *error_; }
    Error&& error() && { return std::move(*error_); }

private:
    std::optional<Error> error_;  // success costs no allocation
};

}  // namespace qm
