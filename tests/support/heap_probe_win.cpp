/*
** The heap probe on Windows.  A DLL reaches the C runtime's heap through
** its import address table, so the probe rewrites the watched DLL's
** entries for msvcrt.dll's malloc, calloc, realloc and free to point here.
** Every call that arrives comes from the watched DLL, its statically linked
** runtime code included.
*/
#include "heap_probe.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <windows.h>

#include <stdexcept>

namespace {

constexpr int kMaxLive = 1 << 14;

struct Probe {
    bool armed;
    long seen, failAt;
    void* live[kMaxLive];
    int liveCount;
    bool overflow;
};
Probe probe;

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);
MallocFn realMalloc;
CallocFn realCalloc;
ReallocFn realRealloc;
FreeFn realFree;

bool refuse() {
    ++probe.seen;
    return probe.seen == probe.failAt;
}

void remember(void* block) {
    if (!block) return;
    if (probe.liveCount == kMaxLive) {
        probe.overflow = true;
        return;
    }
    probe.live[probe.liveCount++] = block;
}

void forget(void* block) {
    if (!block || !probe.armed) return;
    for (int i = 0; i < probe.liveCount; ++i)
        if (probe.live[i] == block) {
            probe.live[i] = probe.live[--probe.liveCount];
            return;
        }
}

void* probeMalloc(size_t size) {
    if (!probe.armed) return realMalloc(size);
    if (refuse()) {
        errno = ENOMEM;
        return nullptr;
    }
    void* block = realMalloc(size);
    remember(block);
    return block;
}

void* probeCalloc(size_t count, size_t size) {
    if (!probe.armed) return realCalloc(count, size);
    if (refuse()) {
        errno = ENOMEM;
        return nullptr;
    }
    void* block = realCalloc(count, size);
    remember(block);
    return block;
}

void* probeRealloc(void* block, size_t size) {
    if (!probe.armed) return realRealloc(block, size);
    if (refuse()) {
        errno = ENOMEM;
        return nullptr;
    }
    void* moved = realRealloc(block, size);
    if (moved || size == 0) forget(block);
    remember(moved);
    return moved;
}

void probeFree(void* block) {
    forget(block);
    realFree(block);
}

template <typename T> const T* at(const unsigned char* base, DWORD rva) {
    return reinterpret_cast<const T*>(base + rva);
}

/* Points the module's import of msvcrt.dll's `name` at `hook` and gives
** the address it held. */
void* redirect(HMODULE module, const char* name, void* hook) {
    const unsigned char* base = reinterpret_cast<const unsigned char*>(module);
    const IMAGE_DOS_HEADER* dos = at<IMAGE_DOS_HEADER>(base, 0);
    const IMAGE_NT_HEADERS* nt = at<IMAGE_NT_HEADERS>(base, static_cast<DWORD>(dos->e_lfanew));
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (const IMAGE_IMPORT_DESCRIPTOR* d = at<IMAGE_IMPORT_DESCRIPTOR>(base, dir.VirtualAddress); d->Name; ++d) {
        if (_stricmp(at<char>(base, d->Name), "msvcrt.dll") != 0) continue;
        const IMAGE_THUNK_DATA* names = at<IMAGE_THUNK_DATA>(base, d->OriginalFirstThunk);
        IMAGE_THUNK_DATA* slots = const_cast<IMAGE_THUNK_DATA*>(at<IMAGE_THUNK_DATA>(base, d->FirstThunk));
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const IMAGE_IMPORT_BY_NAME* byName = at<IMAGE_IMPORT_BY_NAME>(base, static_cast<DWORD>(names->u1.AddressOfData));
            if (strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0) continue;
            DWORD was;
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &was))
                throw std::runtime_error("cannot write the import address table");
            void* old = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(hook);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, was, &was);
            return old;
        }
    }
    return nullptr;
}

template <typename F> void hook(HMODULE module, const char* name, F probeFn, F& real) {
    real = reinterpret_cast<F>(redirect(module, name, reinterpret_cast<void*>(probeFn)));
}

} // namespace

namespace heap {

void watch(const void* address) {
    HMODULE module = nullptr;
    if (!address || !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                        static_cast<LPCWSTR>(address), &module))
        throw std::runtime_error("no module found for the watched address");
    if (realMalloc) return; /* already redirected */
    hook(module, "malloc", &probeMalloc, realMalloc);
    hook(module, "calloc", &probeCalloc, realCalloc);
    hook(module, "realloc", &probeRealloc, realRealloc);
    hook(module, "free", &probeFree, realFree);
    if (!realMalloc || !realFree) throw std::runtime_error("the watched module imports no malloc or free from msvcrt.dll");
}

Tally run(long failAt, const std::function<void()>& fn) {
    if (!realMalloc) throw std::logic_error("heap::watch first");
    probe.seen = 0;
    probe.failAt = failAt;
    probe.liveCount = 0;
    probe.overflow = false;
    probe.armed = true;
    fn();
    probe.armed = false;
    Tally t;
    t.allocations = probe.seen;
    t.outstanding = probe.liveCount;
    t.overflow = probe.overflow;
    return t;
}

} // namespace heap
