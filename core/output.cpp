#include "output.h"

#include <stdarg.h>
#include <stdio.h>

namespace quorvel {

/* On Windows the C runtime leaves a console's stdout unbuffered and the
** formatter emits a character at a time, so a message would reach the
** console in one-byte writes that split its GBK characters.  There each
** message is formatted first and written in one piece; the bytes are the
** same. */
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
#if defined(_WIN32)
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
    va_end(args);
}

} // namespace quorvel
