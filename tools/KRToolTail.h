// `krlog tail`: prints a host's ring as lines and, when asked, follows it.
#pragma once

#include <cstdint>

#include "KRLog.h"
#include "KRToolHosts.h"
#include "KRToolText.h"

struct TailOptions {
    uint32_t pid = 0;
    bool newest = false;
    bool follow = false;
    long long lastLines = -1; // -1: all
    OutputStyle style = OutputStyle::Plain;
};

// Reads from an attached reader; returns the exit code.
int runTail(IKRLOGReader* reader, const ProcessInfo& host, const TailOptions& options);
