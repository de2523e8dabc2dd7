#pragma once

// What the fuzz targets share: reading structured choices out of the fuzzer's bytes, and a
// check that stops the run on a broken promise, with or without libFuzzer around it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tarvex::fuzz {

// Takes choices from the front of the input and texts from what follows; once the bytes are
// used up every choice is 0 and every text empty, so each input is a complete run.
class FuzzInput {
  public:
    FuzzInput(const std::uint8_t* data, std::size_t size)
        : m_rest(reinterpret_cast<const char*>(data), size) {}

    bool Empty() const { return m_rest.empty(); }
    std::uint8_t Byte() {
        if (m_rest.empty()) return 0;
        auto value = static_cast<std::uint8_t>(m_rest.front());
        m_rest.remove_prefix(1);
        return value;
    }
    std::uint32_t Number(std::uint32_t bound) {
        std::uint32_t value = Byte();
        value = (value << 8) | Byte();
        return bound == 0 ? 0 : value % bound;
    }
    // Up to max bytes, as many as the next choice says.
    std::string_view Text(std::size_t max) {
        return Take(Number(static_cast<std::uint32_t>(max) + 1));
    }
    // The bytes up to the next separator (which is dropped), or all that is left.
    std::string_view Until(char separator) {
        std::size_t end = m_rest.find(separator);
        std::string_view piece = m_rest.substr(0, end);
        m_rest.remove_prefix(end == std::string_view::npos ? m_rest.size() : end + 1);
        return piece;
    }
    std::string_view Take(std::size_t n) {
        std::string_view piece = m_rest.substr(0, n);
        m_rest.remove_prefix(piece.size());
        return piece;
    }
    std::string_view Rest() { return Take(m_rest.size()); }

  private:
    std::string_view m_rest;
};

[[noreturn]] inline void Broken(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: broken: %s\n", file, line, what);
    std::abort();
}

}  // namespace tarvex::fuzz

#define FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : ::tarvex::fuzz::Broken(#condition, __FILE__, __LINE__))
