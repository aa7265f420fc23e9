// The log call: filter, build the record on the caller's thread, queue it.
#include <cstdlib>
#include <cstring>

#include "core/CKRLOGManagerImp.h"
#include "core/KRFormat.h"

namespace {

const char kNullText[] = "(null)";

// The prefix has a 255-byte buffer: at most 254 characters.
constexpr size_t kPrefixLimit = 254;
// A file name too long for the prefix keeps this many of its last characters,
// which name the file, and leaves the rest of the record to the message.
constexpr size_t kLongFileShown = 128;

// Decimal digits of a line number, as "%d" gives them; their count.
size_t formatLineNumber(char* out, int32_t line) {
    char digits[12];
    size_t n = 0;
    uint32_t magnitude = line < 0 ? 0u - static_cast<uint32_t>(line) : static_cast<uint32_t>(line);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    size_t len = 0;
    if (line < 0) out[len++] = '-';
    while (n != 0) out[len++] = digits[--n];
    return len;
}

// "(file):line \r\n", as snprintf with that format would write it into the
// 255-byte prefix buffer, without the C library's cost; its length.
uint32_t formatPrefix(char* text, const char* file, int32_t line) {
    if (file == nullptr) file = kNullText;
    char number[12];
    const size_t digits = formatLineNumber(number, line);
    const size_t fixed = 1 + 2 + digits + 3; // "(" "):" number " \r\n"
    const size_t len = std::strlen(file);
    const bool tooLong = fixed + len > kPrefixLimit;
    const char* shown = tooLong ? file + (len - kLongFileShown) : file;
    const size_t shownLength = tooLong ? kLongFileShown : len;
    size_t pos = 0;
    auto put = [&](const char* part, size_t count) {
        const size_t room = kPrefixLimit - pos;
        if (count > room) count = room;
        std::memcpy(text + pos, part, count);
        pos += count;
    };
    put("(", 1);
    put(shown, shownLength);
    put("):", 2);
    put(number, digits);
    put(" \r\n", 3);
    text[pos] = '\0';
    return static_cast<uint32_t>(pos);
}

void fillRecord(KRLogData* rec, uint8_t module, int32_t level, uint8_t withThread, uint8_t withFileLine,
                const char* file, int32_t line, const char* format, va_list args) {
    // Only the fields and the text up to its terminator are ever read, so the
    // rest of the block is not cleared: every field is set below, and the text
    // is terminated where it ends and, as a guard, at its last byte.
    rec->module = module;
    rec->level = static_cast<uint8_t>(level & 0xFF);
    rec->text[kTextCapacity - 1] = '\0';
    // A clock that cannot be read leaves the epoch in the record.
    rec->seconds = 0;
    rec->microseconds = 0;
    getCurrentTime(reinterpret_cast<TimeValue*>(&rec->seconds));
    rec->threadId = withThread ? currentThreadId() : 0;

    uint32_t pos = 0;
    if (withFileLine) pos = formatPrefix(rec->text, file, line);
    if (pos < kTextCapacity - 1) {
        const size_t room = kTextCapacity - pos;
        // What vsnprintf gives, faster for the common conversions, up to the
        // first zero character: the message ends there, and so does length.
        int n = krFormatMessage(rec->text + pos, room, format == nullptr ? kNullText : format, args);
        if (n >= 0 && static_cast<size_t>(n) < room) {
            pos += static_cast<uint32_t>(n);
        } else {
            if (n < 0) {
                // Unformattable: what was written is undefined, so blank it out;
                // length must still count the characters before the zero.
                for (size_t i = pos; i < 253; ++i) rec->text[i] = ' ';
            }
            // Cut: 253 characters, then CR LF.
            pos = kTextCapacity - 1;
            rec->text[253] = '\r';
            rec->text[254] = '\n';
            rec->text[255] = '\0';
        }
    }
    rec->length = pos;
    rec->waited = 0;
}

// A thread takes room for up to this many records at a time: the count of
// admitted records is written once per batch, not on every call. Room a
// thread holds and does not use counts as taken, so near the limit, or with
// a small limit, the batches shrink down to one record.
constexpr uint32_t kCreditBatch = 32;
constexpr uint64_t kCreditShare = 256; // a batch takes at most this part of the room

// A caller that waits for its record to be written waits this long at most.
constexpr int64_t kFlushWaitMicros = 100000;

// Blocks until the writer noted `ticket` in the slot, or for kFlushWaitMicros.
void waitUntilWritten(KRThreadSlot* slot, uint32_t ticket) {
    const int64_t until = krMonotonicMicroseconds() + kFlushWaitMicros;
    for (;;) {
        const uint32_t seen = slot->ticketWritten.load(std::memory_order_acquire);
        if (static_cast<int32_t>(seen - ticket) >= 0) return;
        const int64_t left = until - krMonotonicMicroseconds();
        if (left <= 0) return;
        krWaitWhileEqual(&slot->ticketWritten, seen, static_cast<int32_t>((left + 999) / 1000));
    }
}

} // namespace

bool CKRLOGManagerImp::buildRecord(KRLogData* rec, uint8_t module, int32_t level, const char* file,
                                   int32_t line, const char* format, va_list args) {
    ModuleEntry* e = entryOf(module);
    if (e == nullptr || level < static_cast<int32_t>(loadByte(&e->level)) || loadByte(&e->enabled) == 0)
        return false;
    fillRecord(rec, module, level, loadByte(&e->threadId), loadByte(&e->fileLine), file, line, format, args);
    return true;
}

bool CKRLOGManagerImp::logV(uint8_t module, int32_t level, const char* file, int32_t line, const char* format,
                            va_list args) {
    // Filter before allocating: dropped messages cost a bounds check and two byte reads.
    ModuleEntry* e = entryOf(module);
    if (e == nullptr || level < static_cast<int32_t>(loadByte(&e->level)) || loadByte(&e->enabled) == 0)
        return false;
    if (stopped.load(std::memory_order_relaxed) || noRing.load(std::memory_order_relaxed)) return false;
    KRThreadSlotUse use;
    KRThreadSlot* const slot = use.get();
    // Room for the record is taken before anything is built: a full queue
    // refuses, and the count of admitted records is shared by all threads
    // only once per batch of a thread's calls.
    if (slot == nullptr || !takeCredit(slot)) [[unlikely]] {
        refuse();
        return false;
    }
    // Each shared byte is read once and used as read: another process may change it.
    const uint8_t withThread = loadByte(&e->threadId);
    const uint8_t withFileLine = loadByte(&e->fileLine);
    // Built in place, in the thread's lane of the queue.
    KRLogData* rec = recordQueue.reserve(slot);
    if (rec == nullptr) [[unlikely]] {
        ++slot->credit;
        refuse();
        return false;
    }
    fillRecord(rec, module, level, withThread, withFileLine, file, line, format, args);
    uint32_t ticket = 0;
    const bool waits = rec->level >= KRLOG_LEVEL_FATAL && settings.flushOnFatal;
    if (waits) [[unlikely]] {
        ticket = ++slot->ticketsIssued;
        rec->waited = 1;
        rec->writtenNote = slot;
        rec->writtenTicket = ticket;
    }
    // Refused once a stop has closed the queue: a call either gets its
    // record in before the stop's mark, or returns false.
    if (!recordQueue.push(slot)) [[unlikely]] {
        ++slot->credit;
        if (!recordQueue.isClosed()) refuse();
        return false;
    }
    // A writer that naps looks again within its nap: only a parked one is
    // woken, through the kernel, once per silence.
    wakeIfParked();
    if (waits) [[unlikely]] {
        wakeEvent.set();
        waitUntilWritten(slot, ticket);
    }
    return true;
}

bool CKRLOGManagerImp::admitMore(KRThreadSlot* slot) {
    std::atomic<uint64_t>& admitted = admittedRecords.value;
    uint64_t seen = admitted.load(std::memory_order_relaxed);
    for (;;) {
        // The writer's count may be late: that only errs towards refusing.
        const uint64_t released = releasedRecords.value.load(std::memory_order_relaxed);
        const uint64_t waiting = seen > released ? seen - released : 0;
        if (waiting >= queueLimit) return false;
        const uint64_t room = queueLimit - waiting;
        const uint64_t share = room / kCreditShare;
        const uint32_t grant = share < 1 ? 1u : share > kCreditBatch ? kCreditBatch : static_cast<uint32_t>(share);
        if (admitted.compare_exchange_weak(seen, seen + grant, std::memory_order_relaxed)) {
            slot->credit = grant;
            // A burst: the writer need not finish its nap first.
            if (waiting >= highWater) wakeEvent.set();
            return true;
        }
    }
}

bool CKRLOGManagerImp::log(uint8_t module, int32_t level, const char* file, int32_t line, const char* format,
                           ...) {
    va_list args;
    va_start(args, format);
    bool queued = logV(module, level, file, line, format, args);
    va_end(args);
    return queued;
}
