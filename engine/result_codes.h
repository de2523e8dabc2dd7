#pragma once

#include <string>

namespace tarvex::engine {

// The results of StartUp and ConnectAndSend.
namespace result {
inline constexpr int kSuccess = 100;
inline constexpr int kSystemNotReady = 101;
inline constexpr int kVersionNotSupported = 102;
inline constexpr int kBlockingInUse = 103;
inline constexpr int kTaskLimit = 104;
inline constexpr int kStartupParameter = 105;
inline constexpr int kOffline = 106;
inline constexpr int kViaProxy = 107;
inline constexpr int kNoServer = 108;
inline constexpr int kNoSender = 110;
inline constexpr int kInvalidSender = 111;
inline constexpr int kNoRecipient = 112;
inline constexpr int kNoBody = 114;
inline constexpr int kSocketFailed = 115;
inline constexpr int kUnresolved = 116;
inline constexpr int kConnectFailed = 117;
inline constexpr int kSelectFailed = 118;
}  // namespace result

// The message of a result code; "" for 100, 0 and codes without one. The messages of 115,
// 117 and 118 end in ": " for the error number that follows them.
std::string ResultMessage(int code);

}  // namespace tarvex::engine
