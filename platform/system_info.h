#pragma once

#include <optional>
#include <string>

namespace tarvex::platform {

// What the connection-state query reports. A query that cannot be made reports neither.
struct ConnectionState {
    bool connected = false;
    bool via_proxy = false;
    // The hosts the proxy is not for, as no_proxy (or NO_PROXY) names them; empty when unset.
    std::string no_proxy = {};
};

class ConnectionProbe {
  public:
    virtual ~ConnectionProbe() = default;
    virtual ConnectionState Query() = 0;
};

class OsVersion {
  public:
    virtual ~OsVersion() = default;
    // The system's major version, or nothing when the query fails.
    virtual std::optional<int> Major() = 0;
};

}  // namespace tarvex::platform
