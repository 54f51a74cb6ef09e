/* Every row of the export table against the declaration in core/quorvel.h:
** the same function type, so the table cannot drift from the header.  The
** export's address is only named, never taken: nothing here links to the
** deliverable. */
#include <type_traits>

#include "exports.h"
#include "quorvel.h"

#define QV_FACE_CHECK(number, member, symbol, result, parameters)              \
    static_assert(std::is_same<result(*) parameters, decltype(&symbol)>::value, \
                  "export " #number " (" #member ") is declared otherwise in core/quorvel.h");
QUORVEL_FACE_EXPORTS(QV_FACE_CHECK)
#undef QV_FACE_CHECK

static_assert(face::kExportCount == 15, "core/quorvel.h declares fifteen exports");
