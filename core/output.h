/*
** The one way the library writes: a message, formatted printf-style, onto
** the standard output of the host process.  Never flushed here.
*/
#ifndef QUORVEL_OUTPUT_H
#define QUORVEL_OUTPUT_H

namespace quorvel {

void say(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

} // namespace quorvel

#endif
