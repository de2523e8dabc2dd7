/*
 * Creates objects by program id and gives them their common engine. The constructor registers the
 * Mailer class; CreateObject finds a factory and calls it with this runtime, from which the new
 * Mailer takes the engine through AcquireEngine.
 */
#include "automation/runtime.h"

#include "automation/mailer.h"
#include "content/text_match.h"
#include "engine/engine.h"

namespace tarvex::automation {
// A program id already known, in whatever case, has its factory replaced and keeps its first
// spelling.
void ClassRegistry::Register(std::string progid, Factory factory) {
    for (auto& [known, known_factory] : m_factories) {
        if (content::EqualsCaseless(known, progid)) {
            known_factory = std::move(factory);
            return;
        }
    }
    m_factories.emplace_back(std::move(progid), std::move(factory));
}

// The pointer leads into m_factories, so a later Register may invalidate it.
const ClassRegistry::Factory* ClassRegistry::Find(std::string_view progid) const {
    for (const auto& [known, factory] : m_factories) {
        if (content::EqualsCaseless(known, progid)) return &factory;
    }
    return nullptr;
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

// Keeps only a weak pointer, so the runtime does not prolong the engine's life; once the last
// holder lets go, the next call makes a new one.
std::shared_ptr<engine::Engine> Runtime::AcquireEngine() {
    std::shared_ptr<engine::Engine> engine = m_engine.lock();
    if (!engine) {
        engine = engine::Engine::Create(m_platform);
        m_engine = engine;
    }
    return engine;
}

// Makes no engine merely to answer false.
bool Runtime::Sending() const {
    std::shared_ptr<engine::Engine> engine = m_engine.lock();
    return engine && engine->Sending();
}

void Runtime::QuitKept() {
    if (std::shared_ptr<engine::Engine> engine = m_engine.lock()) engine->QuitKept();
}

bool Runtime::Quitting() const {
    std::shared_ptr<engine::Engine> engine = m_engine.lock();
    return engine && engine->Quitting();
}

}  // namespace tarvex::automation
