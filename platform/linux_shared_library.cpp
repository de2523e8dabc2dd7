#include <dlfcn.h>

#include <utility>

#include "platform/shared_library.h"

namespace tarvex::platform {

Expected<SharedLibrary, LibraryFailure> SharedLibrary::Open(const std::string& name) {
    // Functions are bound as they are first called, so opening costs little more than mapping
    // the files; the library's names stay out of the program's global scope.
    void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* words = ::dlerror();
        return Unexpected(LibraryFailure{name, words != nullptr ? words : "it cannot be opened"});
    }
    return SharedLibrary(name, handle);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : m_name(std::move(other.m_name)), m_handle(std::exchange(other.m_handle, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        if (m_handle != nullptr) ::dlclose(m_handle);
        m_name = std::move(other.m_name);
        m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
}

SharedLibrary::~SharedLibrary() {
    if (m_handle != nullptr) ::dlclose(m_handle);
}

void* SharedLibrary::Find(const char* symbol) const {
    return m_handle != nullptr ? ::dlsym(m_handle, symbol) : nullptr;
}

}  // namespace tarvex::platform
