#pragma once

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/guids.h"
#include "platform/local_identity.h"
#include "platform/message_loop.h"
#include "platform/mime_types.h"
#include "platform/sockets.h"
#include "platform/system_info.h"

namespace tarvex::platform {

// The services one engine uses. The Linux set is process-wide; tests put fakes in their place.
struct Platform {
    SocketLayer& sockets;
    MessageLoop& loop;
    ConnectionProbe& connection;
    OsVersion& os;
    FileSystem& files;
    Clock& clock;
    GuidSource& guids;
    MimeTypes& mime;
    LocalIdentity& identity;
};

// The real services of this machine.
Platform& LinuxPlatform();

}  // namespace tarvex::platform
