// `krlog collect`: follows every host and forwards each record once, in its
// host's order, to one destination, holding records while it is away.
#include <cstdio>
#include <string>

#include "KRCollect.h"
#include "KRFleet.h"
#include "KRToolSys.h"

namespace {

// What a stop may still take to deliver what is held.
constexpr int64_t kDeliverOnStopMs = 2000;

// A stop request ends the wait early; that is what is wanted.
void pause(long ms) { krsys::sleepMs(ms); }

} // namespace

int runCollect(const CollectOptions& options) {
    krsys::catchStopRequests(true);

    const std::string host = krsys::hostName();
    const uint32_t ownPid = krsys::ownProcessId();
    auto format = [&](const FleetRecord& r) {
        if (options.syslog) return syslogMessage(r, host);
        std::string json = fleetJson(r);
        if (!json.empty() && json.back() == '\n') json.pop_back();
        return json;
    };

    CollectState state(options.stateFile);
    std::string stateError;
    if (!state.load(&stateError))
        std::fprintf(stderr, "krlog: %s; reading every ring from its oldest record\n", stateError.c_str());
    bool stateFailing = false;
    auto saveState = [&](bool force) {
        if (state.save(monotonicMs(), force, &stateError)) {
            stateFailing = false;
        } else if (!stateFailing) {
            // Once per failure: forwarding goes on, a restart would send again.
            std::fprintf(stderr, "krlog: cannot keep the state: %s\n", stateError.c_str());
            stateFailing = true;
        }
    };

    CollectOutput output(options.dest);
    CollectBacklog backlog(options.backlog);
    bool away = false;
    auto pump = [&]() {
        while (!backlog.empty()) {
            if (output.send(backlog.front(), monotonicMs()) != CollectOutput::Result::Sent) {
                if (!away && !output.lastError().empty()) {
                    std::fprintf(stderr, "krlog: %s is unreachable (%s); holding up to %zu records, retrying\n",
                                 options.dest.text.c_str(), output.lastError().c_str(), options.backlog);
                    away = true;
                }
                return;
            }
            state.delivered(backlog.frontPlace());
            backlog.pop();
            if (away) {
                std::fprintf(stderr, "krlog: %s takes records again\n", options.dest.text.c_str());
                away = false;
            }
            const uint64_t dropped = backlog.pendingDrops();
            if (dropped != 0) backlog.resumed(format(dropRecord(dropped, options.dest.text, options.backlog, ownPid)));
        }
    };

    FleetOptions fleet;
    fleet.all = true;
    fleet.follow = true;
    fleet.filter = options.filter;
    if (state.enabled()) {
        fleet.resume = [&](uint32_t pid, IKRLOGReader* r) {
            KRLogReadPosition at{};
            if (!state.takePlace(pid, &at)) return false;
            if (krlogReaderSeek(r, &at) == 1) return true;
            // The same area, and the place gone: the host wrote its ring
            // round while nobody read it. What is left is read, and the gap said.
            KRLogReadPosition now{};
            if (krlogReaderTell(r, &now) != 1 || now.areaStart != at.areaStart || now.ringSize != at.ringSize)
                return false;
            std::fprintf(stderr,
                         "krlog: process %u wrote its ring round while no collector read it: records were lost; "
                         "going on from its oldest record\n",
                         pid);
            r->seekToOldest();
            return true;
        };
        fleet.letGo = [&](uint32_t pid) { state.letGo(pid); };
    }
    FleetReader reader(fleet);
    bool firstLook = true;
    while (!krsys::stopRequested()) {
        const size_t read = reader.poll([&](const FleetRecord& r) {
            std::string message = format(r);
            // One poll can bring a whole ring: a full backlog first tries to
            // hand its records on, so that only an unreachable destination drops.
            if (backlog.size() >= options.backlog) pump();
            CollectPlace place{r.pid, r.placeKnown, r.after};
            if (backlog.push(std::move(message), place)) {
                state.held(r.pid);
            } else {
                state.dropped(place);
            }
        });
        if (firstLook) {
            state.forgetUntaken();
            firstLook = false;
        }
        pump();
        saveState(false);
        if (output.closedForGood()) break;
        if (read == 0) pause(20);
    }

    // Stopped: no more reading; what is held goes out while there is time.
    const int64_t deadline = monotonicMs() + kDeliverOnStopMs;
    while (!backlog.empty() && monotonicMs() < deadline && !output.closedForGood()) {
        pump();
        if (!backlog.empty()) pause(10);
    }
    output.finish(deadline);
    saveState(true);
    return 0;
}
