#include "automation/runtime.h"

#include <cctype>

#include "automation/mailer.h"
#include "engine/engine.h"

namespace tarvex::automation {
namespace {

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

}  // namespace

void ClassRegistry::Register(std::string progid, Factory factory) {
    m_factories[Lower(progid)] = std::move(factory);
}

const ClassRegistry::Factory* ClassRegistry::Find(std::string_view progid) const {
    auto found = m_factories.find(Lower(progid));
    return found == m_factories.end() ? nullptr : &found->second;
}

Runtime::Runtime(platform::Platform& platform) : m_platform(platform) {
    m_classes.Register(std::string(MailerTypeLibrary().progid), [](Runtime& runtime) {
        Created created;
        auto mailer = Mailer::Create(runtime, created.error);
        created.object = std::move(mailer);
        return created;
    });
}

Created Runtime::CreateObject(std::string_view progid) {
    const ClassRegistry::Factory* factory = m_classes.Find(progid);
    if (factory == nullptr) {
        return Created{nullptr,
                       AutomationError{429, "Cannot create object: no class has that program id"}};
    }
    return (*factory)(*this);
}

std::shared_ptr<engine::Engine> Runtime::AcquireEngine() {
    std::shared_ptr<engine::Engine> engine = m_engine.lock();
    if (!engine) {
        engine = engine::Engine::Create(m_platform);
        m_engine = engine;
    }
    return engine;
}

}  // namespace tarvex::automation
