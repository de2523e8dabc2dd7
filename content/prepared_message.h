#pragma once

#include <string>
#include <vector>

namespace tarvex::content {

// What preparation leaves for sending and for the test file.
struct PreparedMessage {
    // The prepared body, as text.
    std::string MessageBody;
    // Element 0 is always empty; elements 1..n are complete MIME parts, already in wire bytes.
    std::vector<std::string> FileParts{std::string()};
};

}  // namespace tarvex::content
