#pragma once

#include <utility>
#include <variant>

namespace tarvex {

// The failure half of an Expected, so a function can return either side by value.
template <typename E>
struct Unexpected {
    explicit Unexpected(E failure) : error(std::move(failure)) {}
    E error;
};
template <typename E>
Unexpected(E) -> Unexpected<E>;

// A value or the typed reason there is none; std::expected arrives with C++23.
template <typename T, typename E>
class [[nodiscard]] Expected {
  public:
    Expected(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Expected(Unexpected<E> failure) : m_state(std::in_place_index<1>, std::move(failure.error)) {}

    bool has_value() const { return m_state.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& operator*() { return std::get<0>(m_state); }
    const T& operator*() const { return std::get<0>(m_state); }
    T* operator->() { return &std::get<0>(m_state); }
    const T* operator->() const { return &std::get<0>(m_state); }
    const E& error() const { return std::get<1>(m_state); }

  private:
    std::variant<T, E> m_state;
};

// Success carries nothing.
template <typename E>
class [[nodiscard]] Expected<void, E> {
  public:
    Expected() = default;
    Expected(Unexpected<E> failure) : m_failed(true), m_error(std::move(failure.error)) {}

    bool has_value() const { return !m_failed; }
    explicit operator bool() const { return has_value(); }
    const E& error() const { return m_error; }

  private:
    bool m_failed = false;
    E m_error{};
};

}  // namespace tarvex
