/*
 * Builds the process's one set of system services on the first call and returns that same set on
 * every later one.
 */
#include "platform/platform.h"

#include "platform/gsasl_sasl.h"
#include "platform/linux.h"
#include "platform/openssl_tls.h"

namespace tarvex::platform {

Platform& LinuxPlatform() {
    static LinuxSocketLayer sockets;
    static PollMessageLoop loop;
    static LinuxConnectionProbe connection;
    static LinuxOsVersion os;
    static LinuxFileSystem files;
    static LinuxClock clock;
    static RandomGuidSource guids;
    static MimeTypesFile mime;
    static OpenSslTlsService tls;
    static OpenSslHmac hmac;
    static Idn2Converter idna;
    static GsaslService sasl;
    // The initializers follow the member order of Platform, which holds only references, so the
    // statics above must exist before it.
    static Platform platform{sockets, loop, connection,           os,  files, clock,
                             guids,   mime, LinuxLocalIdentity(), tls, hmac,  idna,
                             sasl};
    return platform;
}

}  // namespace tarvex::platform
