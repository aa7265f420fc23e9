// The library's entry routine: it records the module and nothing more.
// Thread notifications stay on, since thread_local destructors need them.
#include "platform/KRPlatform.h"

#include <windows.h>

namespace {
HMODULE gLibraryModule = nullptr;
} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) gLibraryModule = instance;
    return TRUE;
}

void krPinLibrary() {
    // The writer thread runs the library's code until the process ends:
    // once a manager exists, FreeLibrary must never unmap it.
    HMODULE pinned = nullptr;
    if (gLibraryModule != nullptr)
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCSTR>(gLibraryModule), &pinned);
}
