/*
** The built-in example, for a first run on a machine with no meshes at
** hand: a closed, body-like surface (hips, waist, chest, shoulders, neck and
** head turned about a vertical axis), a shape of it whose right flank bulges
** out, and a sleeveless shirt: an open shell a little outside the body from
** the hips to the shoulders, with its own, coarser vertex grid.  Y is up, as
** in most OBJ files.
*/
#pragma once

#include <string>

namespace transfer {

struct Example {
    std::string mainName, shapeName, guestName; /* file names */
    std::string mainText, shapeText, guestText; /* their OBJ text */
};

Example builtInExample();

} // namespace transfer
