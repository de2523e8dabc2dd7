#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/expected.h"

namespace tarvex::platform {

// Why a library, or a function in it, could not be had.
struct LibraryFailure {
    std::string library;  // the name it was asked for, such as "libssl.so.3"
    std::string reason;   // the dynamic loader's words

    bool operator==(const LibraryFailure&) const = default;
};

// A shared library opened while the program runs (dlopen), closed with the object. Libraries
// that only some runs need are opened so, when first needed, rather than by the program's
// start-up: a plain-text send pays nothing for the TLS library.
class SharedLibrary {
  public:
    static Expected<SharedLibrary, LibraryFailure> Open(const std::string& name);

    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    ~SharedLibrary();

    const std::string& Name() const { return m_name; }

    // The address of a function of the library or of one it depends on; nullptr when none
    // has that name.
    void* Find(const char* symbol) const;

    // Sets function to the library's function of that name; the failure names the missing one.
    template <typename Function>
    Expected<void, LibraryFailure> Bind(const char* symbol, Function*& function) const {
        function = reinterpret_cast<Function*>(Find(symbol));
        if (function == nullptr) {
            return Unexpected(LibraryFailure{m_name, std::string("it has no function ") + symbol});
        }
        return {};
    }

  private:
    SharedLibrary(std::string name, void* handle) : m_name(std::move(name)), m_handle(handle) {}

    std::string m_name;
    void* m_handle = nullptr;
};

// A library opened, and its functions bound into a table, the first time any thread asks for
// them; both stay as long as this object. Bind fills the table or names what is missing.
template <typename Functions>
class LibraryFunctions {
  public:
    using Binder = Expected<Functions, LibraryFailure> (*)(const SharedLibrary& library);

    LibraryFunctions(std::string name, Binder bind) : m_name(std::move(name)), m_bind(bind) {}

    // The functions, or why the library or one of them could not be had.
    const Expected<Functions, LibraryFailure>& Get() {
        std::call_once(m_once, [this] {
            Expected<SharedLibrary, LibraryFailure> opened = SharedLibrary::Open(m_name);
            if (!opened) {
                m_functions.emplace(Unexpected(opened.error()));
                return;
            }
            m_functions.emplace(m_bind(*opened));
            m_library.emplace(std::move(*opened));
        });
        return *m_functions;
    }

  private:
    std::string m_name;
    Binder m_bind;
    std::once_flag m_once;
    std::optional<SharedLibrary> m_library;
    std::optional<Expected<Functions, LibraryFailure>> m_functions;
};

}  // namespace tarvex::platform
