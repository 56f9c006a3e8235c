// A small result type: either a value or an error, never both.
// Errors are values throughout the engine; nothing here throws.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillmere {

template <class E>
struct Err {
    E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                                            !std::is_same_v<std::decay_t<U>, T>,
                                        int> = 0>
    Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
    template <class F>
    Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    E& error() & { assert(!ok()); return std::get<1>(v_); }
    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <class U>
    T value_or(U&& fallback) const& { return ok() ? value() : T(std::forward<U>(fallback)); }

private:
    std::variant<T, E> v_;
};

// Success without a value.
struct Unit {
    bool operator==(const Unit&) const = default;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    // User-provided, so that `return {}` only clears the flag instead of
    // zero-filling the error's storage first.
    Result() {}
    Result(Unit) {}
    template <class F>
    Result(Err<F> e) : e_(std::in_place, E(std::move(e.error))) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    E& error() & { assert(!ok()); return *e_; }
    const E& error() const& { assert(!ok()); return *e_; }
    E&& error() && { assert(!ok()); return std::move(*e_); }

private:
    // Empty on success: the common path destroys nothing.
    std::optional<E> e_;
};

}  // namespace quillmere

// Propagates the error of a result expression, otherwise yields nothing.
#define QM_TRY_VOID(expr)                                          \
    do {                                                           \
        auto&& qm_try_r_ = (expr);                                 \
        if (!qm_try_r_.ok()) return ::quillmere::err(std::move(qm_try_r_).error()); \
    } while (0)

#define QM_CONCAT_INNER(a, b) a##b
#define QM_CONCAT(a, b) QM_CONCAT_INNER(a, b)
// Declares `decl` from the value of a result expression, or returns its error.
#define QM_TRY(decl, expr) QM_TRY_IMPL(QM_CONCAT(qm_try_tmp_, __LINE__), decl, expr)
#define QM_TRY_IMPL(tmp, decl, expr)                               \
    auto tmp = (expr);                                             \
    if (!tmp.ok()) return ::quillmere::err(std::move(tmp).error()); \
    decl = std::move(tmp).value()
