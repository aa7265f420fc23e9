// A host built against an installed KRLog: logs, reads its own ring back.
#include <KRLog.h>

#include <cstdio>
#include <cstring>

int main() {
    IKRLOGManager* log = getKRLogInst();
    if (log == nullptr) return 1;
    uint8_t app = log->registerModule("Consumer", 0, 0);
    if (app == KRLOG_NO_MODULE) return 2;
    KRLOG_WARN(log, app, "installed and running %d", 7);
    IKRLOGReader* reader = IKRLOGReader::getInst();
    if (!reader->attach(0)) return 3;
    reader->seekToOldest();
    log->stop();
    char line[293];
    line[0] = '\0';
    if (!reader->readNext(line, sizeof(line)) || std::strstr(line, "installed and running 7") == nullptr) return 4;
    std::printf("consumer read: %s\n", line);
    return 0;
}
