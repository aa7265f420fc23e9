/* The header's C part, built as C with strict warnings as errors. */
#include <KRLog.h>

static void onRemoved(const char* path, void* context) {
    (void)path;
    (void)context;
}

int main(void) {
    uint8_t none = KRLOG_NO_MODULE;
    int removed = krlogReclaimAbandonedAreas(onRemoved, 0);
    return none == 255 && removed >= 0 ? 0 : 1;
}
