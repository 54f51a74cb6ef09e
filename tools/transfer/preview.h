/*
** The SVG preview: rows of panels side by side, each an orthographic view
** of one or more meshes with their polygons painted back to front (a mesh
** without polygons is drawn as points).  A mesh may be coloured by how far
** each of its vertices moved from rest, or drawn pale as a backdrop behind
** the others.  Every panel uses one scale, so sizes compare across them.
**
** Small meshes are drawn as SVG polygons with their edges.  Past some tens
** of thousands of polygons that file would grow to hundreds of megabytes
** and more elements than viewers open, so each panel's surface is drawn
** instead into a raster image, depth-tested pixel by pixel with the same
** shading and colours, and embedded as PNG; titles, captions, the colour
** key and the note stay text.
*/
#pragma once

#include <string>
#include <vector>

#include "objfile.h"

namespace transfer {

struct Colour { double r, g, b; }; /* 0..1 */

struct PanelMesh {
    const std::vector<float>* xyz = nullptr;
    const Polygons* faces = nullptr;                 /* null or empty: points */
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
