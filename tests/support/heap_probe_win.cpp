/*
** The heap probe on Windows.  A DLL reaches the C runtime's heap through
** its import address table, so the probe rewrites the watched DLL's
** entries for msvcrt.dll's malloc, calloc, realloc and free to point here.
** Every call that arrives comes from the watched DLL, its statically linked
** runtime code included.
*/
#include "heap_probe.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <windows.h>

#include <stdexcept>

#include "heap_ledger.h"

namespace {

using heap::ledger::CallocFn;
using heap::ledger::FreeFn;
using heap::ledger::MallocFn;
using heap::ledger::ReallocFn;
// What the import slots held before redirection. realMalloc doubles as the sign that watch() has
// done its work.
MallocFn realMalloc;
CallocFn realCalloc;
ReallocFn realRealloc;
FreeFn realFree;

void* probeMalloc(size_t size) {
    return heap::ledger::armed() ? heap::ledger::allocate(realMalloc, size) : realMalloc(size);
}

void* probeCalloc(size_t count, size_t size) {
    return heap::ledger::armed() ? heap::ledger::allocateZeroed(realCalloc, count, size) : realCalloc(count, size);
}

void* probeRealloc(void* block, size_t size) {
    return heap::ledger::armed() ? heap::ledger::reallocate(realRealloc, block, size) : realRealloc(block, size);
}

// No armed() test is needed here, as forget() returns at once outside a run.
void probeFree(void* block) { heap::ledger::release(realFree, block); }

// Image headers give positions as offsets from the module's base address, which this turns into
// pointers.
template <typename T> const T* at(const unsigned char* base, DWORD rva) {
    return reinterpret_cast<const T*>(base + rva);
}

/* Points the module's import of msvcrt.dll's `name` at `hook` and gives
** the address it held. */
void* redirect(HMODULE module, const char* name, void* hook) {
    // A module handle is the address where the image is mapped; the DOS header sits there and
    // e_lfanew leads on to the NT headers.
    const unsigned char* base = reinterpret_cast<const unsigned char*>(module);
    const IMAGE_DOS_HEADER* dos = at<IMAGE_DOS_HEADER>(base, 0);
    const IMAGE_NT_HEADERS* nt = at<IMAGE_NT_HEADERS>(base, static_cast<DWORD>(dos->e_lfanew));
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // One descriptor per imported DLL; an entry with a zero Name ends the array.
    for (const IMAGE_IMPORT_DESCRIPTOR* d = at<IMAGE_IMPORT_DESCRIPTOR>(base, dir.VirtualAddress); d->Name; ++d) {
        if (_stricmp(at<char>(base, d->Name), "msvcrt.dll") != 0) continue;
        // Two parallel arrays: the first still holds the names, while the loader has overwritten
        // the second with the functions' addresses. They are walked in step, so the name at
        // position 3 identifies the slot at position 3.
        const IMAGE_THUNK_DATA* names = at<IMAGE_THUNK_DATA>(base, d->OriginalFirstThunk);
        IMAGE_THUNK_DATA* slots = const_cast<IMAGE_THUNK_DATA*>(at<IMAGE_THUNK_DATA>(base, d->FirstThunk));
        for (; names->u1.AddressOfData; ++names, ++slots) {
            // An import by ordinal carries a number instead of the offset of a name, so it must
            // not be followed as one.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const IMAGE_IMPORT_BY_NAME* byName = at<IMAGE_IMPORT_BY_NAME>(base, static_cast<DWORD>(names->u1.AddressOfData));
            if (strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0) continue;
            DWORD was;
            // The table may lie in read-only memory, where a plain write would fault, so the slot
            // is made writable for the exchange and then given its former protection back.
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &was))
                throw std::runtime_error("cannot write the import address table");
            void* old = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(hook);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, was, &was);
            return old;
        }
    }
    // Reached when the module does not import the name; hook() then leaves the real pointer null.
    return nullptr;
}

// F is deduced from both the probe and the pointer, so a pair with different signatures does not
// compile.
template <typename F> void hook(HMODULE module, const char* name, F probeFn, F& real) {
    real = reinterpret_cast<F>(redirect(module, name, reinterpret_cast<void*>(probeFn)));
}

} // namespace

namespace heap {

void watch(const void* address) {
    HMODULE module = nullptr;
    // The first flag makes the second argument an address inside the module rather than a name,
    // hence the cast; the other leaves the reference count alone, so no FreeLibrary is owed.
    if (!address || !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                        static_cast<LPCWSTR>(address), &module))
        throw std::runtime_error("no module found for the watched address");
    // A second pass would find the probes in the slots and save them as the real functions, and
    // probeMalloc would then call itself without end.
    if (realMalloc) return; /* already redirected */
    hook(module, "malloc", &probeMalloc, realMalloc);
    hook(module, "calloc", &probeCalloc, realCalloc);
    hook(module, "realloc", &probeRealloc, realRealloc);
    hook(module, "free", &probeFree, realFree);
    // calloc and realloc may be absent: no slot then leads to their probes, so their null pointers
    // are not called.
    if (!realMalloc || !realFree) throw std::runtime_error("the watched module imports no malloc or free from msvcrt.dll");
}

Tally run(long failAt, const std::function<void()>& fn) {
    if (!realMalloc) throw std::logic_error("heap::watch first");
    return ledger::run(failAt, fn);
}

} // namespace heap
