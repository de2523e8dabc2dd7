#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/expected.h"

namespace tarvex::platform {

// The name libidn2-0 installs the library under.
inline constexpr const char* kIdnaLibrary = "libidn2.so.0";

// IDNA2008 (RFC 5891) through libidn2, opened the first time a domain needs converting (once,
// whichever thread asks first) and kept open as long as this object lives.
class IdnaConverter {
  public:
    explicit IdnaConverter(std::string library = kIdnaLibrary);
    IdnaConverter(const IdnaConverter&) = delete;
    IdnaConverter& operator=(const IdnaConverter&) = delete;
    ~IdnaConverter();

    // The domain in A-labels (each label converted, ASCII labels kept, lower case, input in
    // NFC, no transitional mapping), or the converter's reason why it has none; when the
    // library cannot be had, a reason that names it.
    Expected<std::string, std::string> ToAscii(std::string_view domain);

  private:
    // The library and its functions, once opened; defined beside the code that calls them.
    struct State;
    std::unique_ptr<State> m_state;
};

// The process's one converter, under the library's installed name.
IdnaConverter& SystemIdna();

}  // namespace tarvex::platform
