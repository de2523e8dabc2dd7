/*
 * Runs the Postfix helper script through SmtpPeer and reads its results from outside: saved
 * messages by polling for files, ended sessions by running the script again on the log.
 */
#include "support/postfix_peer.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

namespace tarvex::testing {

PostfixPeer::PostfixPeer(std::vector<std::string> arguments)
    : SmtpPeer("postfix_peer.py", std::move(arguments)) {}

bool PostfixPeer::WaitForMessages(int count) const {
    // Postfix hands a message on a moment after it accepted it; the envelope is saved last.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Only the file numbered count is checked, so 3 waits for "3.json" and relies on messages
    // being numbered in order.
    std::string last = Folder() + "/" + std::to_string(count) + ".json";
    while (!std::filesystem::exists(last)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

nlohmann::json PostfixPeer::Sessions(int count) const {
    if (LogPath().empty()) return nlohmann::json();
    std::string output = CommandOutput(
        {"/usr/bin/python3", std::string(TARVEX_SOURCE_DIR) + "/tests/support/postfix_peer.py",
         "--sessions", LogPath(), "--count", std::to_string(count)});
    // Exceptions are off: output that is not JSON gives a discarded value instead of throwing.
    return nlohmann::json::parse(output, nullptr, false);
}

bool InCi() {
    const char* ci = std::getenv("CI");
    // Only the exact text "true" counts; "1" does not.
    return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace tarvex::testing
