/*
** The one error the tool reports: a sentence that already names the file or
** option at fault.  main() prints it on one line and exits non-zero; every
** output still being written is dropped on the way out.
*/
#pragma once

#include <stdexcept>
#include <string>

namespace transfer {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace transfer
