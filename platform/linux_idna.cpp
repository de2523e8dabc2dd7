/*
 * Converts domain names to ASCII through libidn2, which is bound at run time; its header supplies
 * only types and constants here. ToAscii takes the bound functions from the converter's State, and
 * a failed load or a failed conversion comes back as text on the error side.
 */
#include <idn2.h>

#include <memory>

#include "platform/idna.h"
#include "platform/shared_library.h"

namespace tarvex::platform {
namespace {

struct IdnaFunctions {
    decltype(&::idn2_to_ascii_8z) to_ascii = nullptr;
    decltype(&::idn2_strerror) error_text = nullptr;
    decltype(&::idn2_free) free = nullptr;
};

Expected<IdnaFunctions, LibraryFailure> BindAll(const SharedLibrary& library) {
    IdnaFunctions functions;
    // The braced list makes all three binds before the loop checks them, so the failure returned
    // is the first in list order.
    for (auto bound : {library.Bind("idn2_to_ascii_8z", functions.to_ascii),
                       library.Bind("idn2_strerror", functions.error_text),
                       library.Bind("idn2_free", functions.free)}) {
        if (!bound) return Unexpected(bound.error());
    }
    return functions;
}

}  // namespace

struct IdnaConverter::State {
    explicit State(std::string name) : functions(std::move(name), BindAll) {}

    LibraryFunctions<IdnaFunctions> functions;
};

IdnaConverter::IdnaConverter(std::string library)
    : m_state(std::make_unique<State>(std::move(library))) {}

IdnaConverter::~IdnaConverter() = default;

Expected<std::string, std::string> IdnaConverter::ToAscii(std::string_view domain) {
    const Expected<IdnaFunctions, LibraryFailure>& loaded = m_state->functions.Get();
    if (!loaded) {
        return Unexpected("the library " + loaded.error().library + " cannot be loaded (" +
                          loaded.error().reason + ")");
    }
    // The copy supplies the terminating NUL that the C function needs and a string_view may lack.
    std::string input(domain);
    char* output = nullptr;
    // Nontransitional processing keeps letters such as "ß": "faß.de" becomes "xn--fa-hia.de", not
    // "fass.de".
    int rc = loaded->to_ascii(input.c_str(), &output, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    auto release = [free = loaded->free](char* text) { free(text); };
    // libidn2 allocated the text, so its own free function must release it.
    std::unique_ptr<char, decltype(release)> owned(output, release);
    if (rc != IDN2_OK || !owned) return Unexpected(std::string(loaded->error_text(rc)));
    return std::string(owned.get());
}

IdnaConverter& SystemIdna() {
    static IdnaConverter converter;
    return converter;
}

}  // namespace tarvex::platform
