#pragma once

#include "clock.h"
#include "files.h"
#include "guids.h"
#include "hmac.h"
#include "idna.h"
#include "local_identity.h"
#include "message_loop.h"
#include "mime_types.h"
#include "sasl.h"
#include "secrets.h"
#include "sockets.h"
#include "system_info.h"
#include "tls.h"

namespace tarvex::platform {

// The services of the system and of outside libraries that one engine uses, all of them, so
// that the layers above reach none on their own. The Linux set is process-wide; tests put
// fakes in their place.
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
    TlsService& tls;
    Hmac& hmac;
    IdnaConverter& idna;
    SaslService& sasl;
};

// The real services of this machine.
Platform& LinuxPlatform();

}  // namespace tarvex::platform
