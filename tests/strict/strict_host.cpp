// Built by the header test with every strict warning a host project might
// turn on, as errors: the public header must not trip any of them.
#include <KRLog.h>

int main() {
    IKRLOGManager* m = getKRLogInst();
    if (m == nullptr) return 1;
    const uint8_t mod = m->registerModule("Strict", 0, KRLOG_FLAG_THREAD_ID);
    if (mod == KRLOG_NO_MODULE) return 2;
    const char* name = "db1";
    const int port = 5432;
    const long bytes = 123456789L;
    const unsigned count = 7u;
    const double seconds = 0.125;
    KRLOG_INFO(m, mod, "connected to %s:%d after %.3f s", name, port, seconds);
    KRLOG_DEBUG(m, mod, "sent %ld bytes in %u parts", bytes, count);
    KRLOG_LOG(m, mod, KRLOG_LEVEL_WARN, "plain");
    KRLOG_FATAL(m, KRLOG_NO_MODULE, "none");
    m->stop();
    return 0;
}
