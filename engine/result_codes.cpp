/*
 * Maps a numeric result to fixed English text through one switch, keeping no state, so calls may
 * come in any order.
 */
#include "engine/result_codes.h"

namespace tarvex::engine {

// The cases are literals, not the constants of the result namespace: a code renumbered in the
// header, such as kOffline at 106, must be changed here too.
std::string ResultMessage(int code) {
    switch (code) {
        case 101:
            return "System not ready for network communication.";
        case 102:
            return "Winsock version 1.1 not supported.";
        case 103:
            return "A blocking winsock is already in use.";
        case 104:
            return "The limit on number of winsock tasks has been reached.";
        case 105:
            return "Error with parameter of WSAStartup call.";
        case 106:
            return "No Internet connection available. You must be online to send email.";
        case 107:
            return "Internet connection is via proxy server. Unable to send email via proxy.";
        case 108:
            return "Server address string missing.";
        case 110:
            return "From email address missing.";
        case 111:
            return "Invalid From email address.";
        case 112:
            return "To email address missing.";
        case 114:
            return "Text of email is missing.";
        case 115:
            // The number itself is unknown here, so the caller has to append it.
            return "Winsock error - Failed to create socket. Error number: ";
        case 116:
            return "Failed to resolve server IP address.";
        case 117:
            return "Winsock error - Failed to connect to server. Error number: ";
        case 118:
            return "Winsock err - Failure with WSAAsyncSelect. Error number: ";
        // The gaps 109 and 113 also land here, and a new constant yields empty text until it gets
        // a case.
        default:
            return "";
    }
}

}  // namespace tarvex::engine
