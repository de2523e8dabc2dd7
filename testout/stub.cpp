// Placeholder until the test message file lands.
#include "testout/test_message.h"

namespace tarvex::testout {

int SendTest1(const TestMessageInput& input, std::string&, platform::Platform&) {
    return input.TestFolder.empty() ? 1 : 0;
}

}  // namespace tarvex::testout
