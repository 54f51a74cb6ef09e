/*
** The SVG preview: rows of panels side by side, each an orthographic view
** of one or more meshes with their polygons painted back to front (a mesh
** without polygons is drawn as points).  A mesh may be coloured by how far
** each of its vertices moved from rest, or drawn pale as a backdrop behind
** the others.  Every panel uses one scale, so sizes compare across them.
*/
#pragma once

#include <string>
#include <vector>

namespace transfer {

struct Colour { double r, g, b; }; /* 0..1 */

struct PanelMesh {
    const std::vector<float>* xyz = nullptr;
    const std::vector<std::vector<int>>* faces = nullptr; /* null or empty: points */
    const std::vector<float>* moved = nullptr;            /* per vertex, or null */
    Colour colour{0.6, 0.6, 0.6};
    bool backdrop = false;
};

struct Panel {
    std::string title;
    std::string caption;
    std::vector<PanelMesh> meshes;
};

struct PreviewRow {
    std::vector<Panel> panels;
    double movedScale = 0; /* the distance shown in the strongest colour */
};

enum class View { Front, Side, Top };

struct Preview {
    std::string heading;
    std::string note;
    View view = View::Front;
    std::vector<PreviewRow> rows;
};

std::string previewSvg(const Preview& p);

/* What the view shows, for the picture's note. */
const char* viewDescription(View v);

} // namespace transfer
