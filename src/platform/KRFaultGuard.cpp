// SIGBUS guard for shared mappings (POSIX).
#include "platform/KRFaultGuard.h"

#include <signal.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

// Initial-exec: the handler reads it, and a dynamic TLS access there could allocate.
__thread KRFaultScope* innermostScope __attribute__((tls_model("initial-exec"))) = nullptr;

struct sigaction previousAction;
std::atomic<bool> installed{false};
std::atomic<bool> installFailed{false};
std::mutex installMutex;

bool inside(const KRFaultScope* s, const void* addr) {
    const char* a = static_cast<const char*>(addr);
    const char* b = static_cast<const char*>(s->begin);
    return a >= b && a < b + s->length;
}

void passOn(int sig, siginfo_t* info, void* context) {
    const struct sigaction prev = previousAction;
    if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
        prev.sa_sigaction(sig, info, context);
        return;
    }
    if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
        return;
    }
    // Default action (an ignored fault cannot be resumed either): die of it.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

void onBusError(int sig, siginfo_t* info, void* context) {
    for (KRFaultScope* s = innermostScope; s != nullptr; s = s->outer) {
        if (info != nullptr && info->si_code > 0 && inside(s, info->si_addr)) {
            // Scopes inside the one that faulted are gone with the jump.
            innermostScope = s;
            siglongjmp(s->env, 1);
        }
    }
    passOn(sig, info, context);
}

} // namespace

bool krFaultGuardInstall() {
    if (installed.load(std::memory_order_acquire)) return true;
    if (installFailed.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(installMutex);
    if (installed.load(std::memory_order_relaxed)) return true;
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    act.sa_sigaction = onBusError;
    act.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&act.sa_mask);
    if (sigaction(SIGBUS, &act, &previousAction) != 0) {
        installFailed.store(true, std::memory_order_release);
        return false;
    }
    installed.store(true, std::memory_order_release);
    return true;
}

void krFaultScopeEnter(KRFaultScope* scope, const void* begin, size_t length) {
    scope->begin = begin;
    scope->length = length;
    scope->outer = innermostScope;
    // The handler must see the whole scope once it is the innermost one.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    innermostScope = scope;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void krFaultScopeLeave(KRFaultScope* scope) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    innermostScope = scope->outer;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}
