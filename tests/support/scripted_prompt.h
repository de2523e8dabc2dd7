#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/password_source.h"

namespace tarvex::testing {

// A password prompt that answers as told and records what it was asked.
class ScriptedPrompt final : public host::PasswordPrompt {
  public:
    bool Available() override { return available; }
    std::optional<std::string> Ask(std::string_view prompt) override {
        asked.emplace_back(prompt);
        return answer;
    }
    bool available = true;
    std::optional<std::string> answer = "typed";
    std::vector<std::string> asked;
};

}  // namespace tarvex::testing
