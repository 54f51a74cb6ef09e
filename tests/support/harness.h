/*
** What every test needs: the deliverable loaded by path and its exports
** bound by their UTF-8 names, as the host's caller binds them; standard
** output captured at the file-descriptor level; and the expected GBK texts.
*/
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "exports.h" // the export table (face/)
#include "layout.h"
#include "expected_messages.h" // namespace gbk, generated from tests/messages.txt

namespace qt {

/* The fifteen exports, typed as the export table gives them (the truth
** value as the raw byte that comes back: face/exports.h). */
using Api = face::Exports;

/* The deliverable under test, loaded once per test process; aborts as
** apiOf does. */
const Api& api();
/* The exports of another build of the library, loaded by path (and kept
** loaded); aborts, saying why, when it cannot be loaded or lacks one. */
Api apiOf(const char* path);
/* Every export name, in export-number order, as UTF-8. */
const std::vector<std::string>& exportNames();
/* Address of a symbol of the loaded deliverable, or null. */
void* lookupSymbol(const char* name);
#if defined(_WIN32)
/* Address of the export with this number (1 to 15), or null. */
void* lookupNumber(unsigned number);
#endif
/* Path of the deliverable under test. */
const char* libraryPath();
/* True in the 64-bit build. */
constexpr bool kWide = sizeof(void*) == 8;
/* The host profile this build reads the records of (layout.h). */
constexpr const char* kProfileName = QUORVEL_PROFILE_NAME;

/* Runs fn with file descriptor 1 redirected to a file and returns every
** byte written to it (the C stream is flushed before and after). */
std::string captureStdout(const std::function<void()>& fn);

/* Sets LC_NUMERIC to a locale whose decimal point is a comma and returns
** its name, or null when this machine has none (on Linux the build makes
** one); useCDecimalPoint() goes back to the C locale. */
const char* useCommaDecimalPoint();
void useCDecimalPoint();

/* printf into a std::string. */
std::string format(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

} // namespace qt
