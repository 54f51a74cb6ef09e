#include "config.h"
#include "output.h"

#include <fenv.h>
#include <locale.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

namespace quorvel {

/* On Windows the C runtime leaves a console's stdout unbuffered and the
** formatter emits a character at a time, so a message would reach the
** console in one-byte writes that split its GBK characters.  There each
** message is formatted first and written in one piece; the bytes are the
** same. */
void sayList(const char* format, va_list args) {
#if QUORVEL_WINDOWS
    char line[512];
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(line, sizeof line, format, args);
    if (length >= 0 && length < static_cast<int>(sizeof line)) fwrite(line, 1, static_cast<size_t>(length), stdout);
    else vprintf(format, again); /* a long host text: let the runtime stream it */
    va_end(again);
#else
    vprintf(format, args);
#endif
}

void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    sayList(format, args);
    va_end(args);
}

/* ---- the report */

namespace {

/* printf's %f is the fast formatting's only in the C locale's decimal
** point and in rounding to nearest (glibc rounds the decimals in the
** current rounding mode). */
bool runtimePrintsPlainly() {
    const struct lconv* conventions = localeconv();
    const char* point = conventions ? conventions->decimal_point : nullptr;
    return point && point[0] == '.' && point[1] == '\0' && fegetround() == FE_TONEAREST;
}

} // namespace

void beginReport(Report& report) {
    report.fast = runtimePrintsPlainly();
    report.used = 0;
}

void endReport(Report& report) {
    if (report.used > 0) fwrite(report.bytes, 1, static_cast<size_t>(report.used), stdout);
    report.used = 0;
}

} // namespace quorvel
