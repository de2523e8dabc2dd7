#pragma once

#include <string>

namespace tarvex::automation {

// An automation error as a client receives it: a number and its description.
struct AutomationError {
    int number = 0;
    std::string description;

    bool operator==(const AutomationError&) const = default;
};

namespace errors {
inline AutomationError Overflow() {
    return {6, "Overflow"};
}
inline AutomationError TypeMismatch() {
    return {13, "Type mismatch"};
}
inline AutomationError InvalidPropertyValue() {
    return {380, "Invalid property value"};
}
inline AutomationError NotSupported() {
    return {438, "Object doesn't support this property or method"};
}
inline AutomationError WrongArguments() {
    return {450, "Wrong number of arguments or invalid property assignment"};
}
inline constexpr int kCreationRefused = 600;
}  // namespace errors

}  // namespace tarvex::automation
