// A host program running in the background, steered by signals.
#pragma once

#include <signal.h>

#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

namespace krtest {

class BackgroundHost {
public:
    // readyWord: what the host says once it is up ("" to wait for nothing);
    // endSignal: how it is ended at the end of the test unless it was ended before.
    explicit BackgroundHost(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                            const std::string& readyWord = "ready", int endSignal = SIGKILL)
        : child(startProcess(argv, env)), endSignal(endSignal), readyWord(readyWord) {
        if (!readyWord.empty()) started = krtest::readUntil(child, readyWord, 30);
    }
    BackgroundHost(BackgroundHost&& o) noexcept
        : child(o.child), started(std::move(o.started)), running(o.running), endSignal(o.endSignal),
          readyWord(std::move(o.readyWord)) {
        o.running = false;
    }
    ~BackgroundHost() { end(endSignal); }

    bool ready() const { return !readyWord.empty() && contains(started, readyWord); }
    std::string pid() const { return std::to_string(child.pid); }
    // Sends a signal and waits for the host's line that says the work is done.
    std::string signalAndWait(int sig, const std::string& reply, int timeoutSeconds = 60) {
        kill(child.pid, sig);
        return krtest::readUntil(child, reply, timeoutSeconds);
    }
    // Ends the process and waits for it: its exit code, -1 when killed or ended before.
    int end(int sig) {
        if (!running) return -1;
        running = false;
        kill(child.pid, sig);
        return waitProcess(child, 60);
    }

    Child child;
    std::string started; // what the host said until it was up
    bool running = true;

private:
    int endSignal;
    std::string readyWord;
};

} // namespace krtest
