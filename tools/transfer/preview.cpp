/*
 * Turns a Preview, rows of panels that each hold meshes, into one SVG document held in a string.
 * previewSvg first boxes every vertex, so that all panels share one scale, then picks one of two
 * forms by the number of elements. In the vector form collect makes Mark records, which are sorted
 * by depth and written as shapes. In the raster form drawRaster paints each panel into a Raster
 * with a depth buffer, and the picture is embedded as a base64 PNG. Both forms use project, Frame
 * and eachPolygon, so placing and shading agree between them.
 */
#include "preview.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>

#include <png.h>

#include "interrupts.h"

namespace transfer {
namespace {

const Colour kHot{0.86, 0.27, 0.05};
const Colour kBackdrop{0.84, 0.84, 0.84};

/* Screen right, screen up and nearness to the viewer of a point. */
struct Projected { double u, v, near; };

// The projection is parallel: two coordinates pick the place and the third is the depth, with no
// division by distance. near must grow towards the viewer in every view, because the sort of the
// marks and the depth tests of the raster both take the larger value as the closer one.
Projected project(View view, const float* p) {
    switch (view) {
    case View::Side: return {-p[2], p[1], p[0]}; /* from +x */
    case View::Top: return {p[0], -p[2], p[1]};  /* from +y, -z up the page */
    case View::Front:
    default: return {p[0], p[1], p[2]};          /* from +z */
    }
}

// Linear from a at t = 0 to b at t = 1. t is not clamped here, so a caller keeps it in that range,
// as colourOf does with its min.
Colour mix(Colour a, Colour b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Clamps each channel to 0..1 before scaling, so that it always fits two digits. kHot gives 219,
// 69 and 13, hence "#db450d". Raster::byte rounds the same way, so a colour comes out alike in
// both forms.
std::string hex(Colour c) {
    auto byte = [](double x) { return static_cast<int>(lround(std::min(1.0, std::max(0.0, x)) * 255)); };
    char buf[8];
    snprintf(buf, sizeof buf, "#%02x%02x%02x", byte(c.r), byte(c.g), byte(c.b));
    return buf;
}

// Makes text fit for SVG character data and for attributes in double quotes. Bytes of UTF-8
// sequences pass through unchanged.
std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// One decimal is a tenth of an SVG unit, which keeps the many coordinates of a polygon list short.
std::string num(double x) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f", x);
    return buf;
}

// Starts inside out, so that the first point added sets all four sides. A box that got no point
// keeps u1 below u0, which previewSvg has to allow for.
struct Box {
    double u0 = HUGE_VAL, v0 = HUGE_VAL, u1 = -HUGE_VAL, v1 = -HUGE_VAL;
    void add(const Projected& p) {
        u0 = std::min(u0, p.u), u1 = std::max(u1, p.u);
        v0 = std::min(v0, p.v), v1 = std::max(v1, p.v);
    }
};

/* One thing to paint: a polygon or a point, with its colour and depth. */
struct Mark {
    double near;
    std::string points; /* "u,v u,v ..." for a polygon; empty for a point */
    double u, v;        /* a point's place */
    std::string fill;
    bool edgeOn = false; /* a polygon seen edge-on: drawn as its outline */
};

/* A caption no wider than its panel: at 11 units a character is at most
** some 6.7 units wide, so that the next panel's caption is never overrun. */
std::string fitted(const std::string& text, double width) {
    // At a width of 246 this gives 36 characters. A text of 36 is returned whole; one of 37 keeps
    // its first 35 and gets the ellipsis as the 36th. The width must leave room for at least one
    // character.
    size_t most = size_t(width / 6.7);
    size_t chars = 0, cut = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes of UTF-8 are not counted, so cut falls on the first byte of a
        // character and never splits one.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == most - 1) cut = i;
        if (++chars > most) return text.substr(0, cut) + "\xE2\x80\xA6";
    }
    return text;
}

// Maps projected coordinates to the SVG page. y is measured down from the box's top side v1,
// because v grows upwards while SVG's y grows downwards.
struct Frame {
    double scale, left, top; /* screen x = left + (u - u0) * scale */
    Box box;
    double x(double u) const { return left + (u - box.u0) * scale; }
    double y(double v) const { return top + (box.v1 - v) * scale; }
};

/* Shading by how squarely a polygon faces the viewer, whichever way it is
** wound, so that inconsistent windings still read as a surface. */
double facing(View view, const std::vector<float>& xyz, const int32_t* face, size_t corners) {
    // Newell's sum over the edges gives a normal for any number of corners, even when they do not
    // lie quite in one plane. Its length grows with the area, so it is divided out below.
    double n[3] = {0, 0, 0};
    for (size_t i = 0; i < corners; ++i) {
        const float* a = &xyz[3 * static_cast<size_t>(face[i])];
        const float* b = &xyz[3 * static_cast<size_t>(face[(i + 1) % corners])];
        n[0] += (a[1] - b[1]) * (a[2] + b[2]);
        n[1] += (a[2] - b[2]) * (a[0] + b[0]);
        n[2] += (a[0] - b[0]) * (a[1] + b[1]);
    }
    double len = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // A polygon without area has no direction; a middling value avoids the division by zero.
    if (len == 0) return 0.5;
    int axis = view == View::Side ? 0 : view == View::Top ? 1 : 2;
    // The share of the normal along the viewing axis: 1 when the polygon faces the viewer
    // squarely, 0 when it is edge-on. fabs drops the sign that the winding decides.
    return fabs(n[axis]) / len;
}

Colour shade(Colour c, double light) { return {c.r * light, c.g * light, c.b * light}; }

/* The colour of a mesh part that moved `moved` on average. */
Colour colourOf(const PanelMesh& m, double movedScale, double moved) {
    // A backdrop stays grey even if it carries distances. The test of movedScale after it also
    // keeps the division below from dividing by zero.
    if (m.backdrop) return kBackdrop;
    if (!m.moved || movedScale <= 0) return m.colour;
    // With a movedScale of 2, a part that moved 1 is halfway to kHot, and one that moved 5 is held
    // at kHot by the min.
    return mix(m.colour, kHot, std::min(1.0, moved / movedScale));
}

// The one test of whether a mesh is drawn as surfaces or as its bare vertices. collect, drawRaster
// and elementCount all rely on it, so they agree on what a mesh contributes.
bool hasPolygons(const PanelMesh& m) { return m.faces && !m.faces->empty(); }

/* Calls fn(corners, count, fill) for every polygon of m that can be drawn:
** three corners or more, every one of them a vertex of the mesh. */
template <typename F> void eachPolygon(const PanelMesh& m, View view, double movedScale, F&& fn) {
    const std::vector<float>& xyz = *m.xyz;
    size_t count = xyz.size() / 3;
    const Polygons& faces = *m.faces;
    for (size_t p = 0; p < faces.count(); ++p) {
        const int32_t* face = faces.corners.data() + faces.start[p];
        size_t corners = faces.start[p + 1] - faces.start[p];
        if (corners < 3) continue;
        // Once a corner is out of range, inside stays false and the distances are no longer read,
        // so a bad index never reaches them. The distances need one entry per vertex, since the
        // same index is used for both.
        bool inside = true;
        double moved = 0;
        for (size_t i = 0; i < corners; ++i) {
            inside = inside && face[i] >= 0 && static_cast<size_t>(face[i]) < count;
            if (inside && m.moved) moved += (*m.moved)[static_cast<size_t>(face[i])];
        }
        if (!inside) continue;
        Colour c = colourOf(m, movedScale, moved / corners);
        // Light runs from 0.45 for a polygon seen edge-on to 1 for one facing the viewer, so no
        // surface turns black. The callers get the finished colour and need not shade it again.
        fn(face, corners, shade(c, 0.45 + 0.55 * facing(view, xyz, face, corners)));
    }
}

void collect(const PanelMesh& m, View view, const Frame& f, double movedScale, std::vector<Mark>& marks) {
    const std::vector<float>& xyz = *m.xyz;
    size_t count = xyz.size() / 3;
    if (hasPolygons(m)) {
        eachPolygon(m, view, movedScale, [&](const int32_t* face, size_t corners, Colour fill) {
            Mark mk{0, "", 0, 0, hex(fill)};
            double area = 0, u0 = 0, v0 = 0, pu = 0, pv = 0;
            // One pass builds the point list, sums the depths for their mean and adds up the area.
            // The area comes from triangles fanned out from corner 0, which starts at the third
            // corner, when pu and pv hold the second.
            for (size_t i = 0; i < corners; ++i) {
                Projected p = project(view, &xyz[3 * static_cast<size_t>(face[i])]);
                mk.near += p.near;
                if (!mk.points.empty()) mk.points += ' ';
                double u = f.x(p.u), v = f.y(p.v);
                mk.points += num(u) + "," + num(v);
                if (i == 0) u0 = u, v0 = v;
                else if (i >= 2) area += (pu - u0) * (v - v0) - (pv - v0) * (u - u0);
                pu = u, pv = v;
            }
            // A polygon is sorted by the mean depth of its corners, as the vector form has no
            // depth per pixel.
            mk.near /= corners;
            /* A wall seen along its plane (a garment's sides from above)
            ** covers no area, and would vanish: its outline stands for it. */
            mk.edgeOn = fabs(area) < 1.0;
            marks.push_back(std::move(mk));
        });
    } else {
        for (size_t i = 0; i < count; ++i) {
            Projected p = project(view, &xyz[3 * i]);
            // The empty points string is what marks this entry as a point, both in the sort and in
            // the writing.
            marks.push_back({p.near, "", f.x(p.u), f.y(p.v), hex(colourOf(m, movedScale, m.moved ? (*m.moved)[i] : 0))});
        }
    }
}

/* ---- the raster form ------------------------------------------------------- */

/* Pixels per SVG unit: enough for a sharp picture on a dense screen. */
const double kRasterScale = 2.0;
/* Above this many polygons and points in all, the surfaces become images. */
const size_t kMostElements = 40000;
// These sizes and the two colours below repeat literals that previewSvg writes for the vector
// form: radius 2.4, stroke 0.6, "#f7f7f5" and "#1e2a38". Change them together, or the two forms
// will look different.
const double kPointRadius = 2.4, kPointStroke = 0.6;
const Colour kPanelFill{0xf7 / 255.0, 0xf7 / 255.0, 0xf5 / 255.0};
const Colour kEdge{0x1e / 255.0, 0x2a / 255.0, 0x38 / 255.0};

// An RGB picture with a depth per pixel, row by row from the top. Depth starts at minus infinity,
// so that anything finite drawn first wins over the background. On equal depth the earlier mark
// stays, because the tests below skip a z that is not greater.
struct Raster {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    std::vector<float> depth;

    Raster(int w, int h) : width(w), height(h), rgb(3 * size_t(w) * h), depth(size_t(w) * h, -HUGE_VALF) {
        for (size_t i = 0; i < size_t(w) * h; ++i) put(i, kPanelFill);
    }
    static uint8_t byte(double x) { return static_cast<uint8_t>(lround(std::min(1.0, std::max(0.0, x)) * 255)); }
    void put(size_t i, Colour c) {
        rgb[3 * i] = byte(c.r), rgb[3 * i + 1] = byte(c.g), rgb[3 * i + 2] = byte(c.b);
    }

    /* A triangle with flat colour and depth interpolated across it; a pixel
    ** is covered when its centre is, and kept when it is nearer than what
    ** is there. */
    void triangle(const float* a, const float* b, const float* c, const uint8_t* colour) {
        // Twice the signed area in pixels. A value that is not finite means a corner that is not
        // finite either or has overflowed, and such a corner could not be turned into a pixel
        // index.
        double area = (double(b[0]) - a[0]) * (double(c[1]) - a[1]) - (double(b[1]) - a[1]) * (double(c[0]) - a[0]);
        if (!isfinite(area)) return;
        if (fabs(area) < 2.0) {
            /* Seen edge-on: its edges, so that the wall does not vanish. */
            segment(a, b, colour);
            segment(b, c, colour);
            segment(c, a, colour);
            return;
        }
        // The bounding box is clipped to the picture, so the loops visit existing pixels only, and
        // none when the triangle lies wholly outside.
        int x0 = std::max(0, int(floor(std::min({a[0], b[0], c[0]}))));
        int x1 = std::min(width - 1, int(ceil(std::max({a[0], b[0], c[0]}))));
        int y0 = std::max(0, int(floor(std::min({a[1], b[1], c[1]}))));
        int y1 = std::min(height - 1, int(ceil(std::max({a[1], b[1], c[1]}))));
        double inv = 1.0 / area;
        for (int y = y0; y <= y1; ++y) {
            double py = y + 0.5;
            for (int x = x0; x <= x1; ++x) {
                double px = x + 0.5;
                // w0, w1 and w2 are the weights of a, b and c at the pixel's centre. Dividing by
                // the signed area makes them positive inside for either winding. For corners
                // (0,0), (4,0), (0,4) the area is 16, and the centre (1.5,1.5) gets 0.25, 0.375
                // and 0.375. One negative weight puts the pixel outside.
                double w0 = ((double(b[0]) - px) * (double(c[1]) - py) - (double(b[1]) - py) * (double(c[0]) - px)) * inv;
                double w1 = ((double(c[0]) - px) * (double(a[1]) - py) - (double(c[1]) - py) * (double(a[0]) - px)) * inv;
                double w2 = 1.0 - w0 - w1;
                if (w0 < 0 || w1 < 0 || w2 < 0) continue;
                float z = static_cast<float>(w0 * a[2] + w1 * b[2] + w2 * c[2]);
                size_t i = size_t(y) * width + x;
                if (z <= depth[i]) continue;
                depth[i] = z;
                memcpy(&rgb[3 * i], colour, 3);
            }
        }
    }

    /* A line of pixels from a to b, depth interpolated along it. */
    void segment(const float* a, const float* b, const uint8_t* colour) {
        double dx = double(b[0]) - a[0], dy = double(b[1]) - a[1];
        // One step per pixel along the longer direction leaves no gaps, and the cap bounds the
        // work for a very long line. The added 1 keeps the division by steps valid when both ends
        // coincide.
        int steps = int(std::min(1e5, std::max(fabs(dx), fabs(dy)))) + 1;
        for (int k = 0; k <= steps; ++k) {
            double t = double(k) / steps;
            float z = static_cast<float>(a[2] + t * (double(b[2]) - a[2]));
            /* Two pixels wide: one unit of the picture, as the vector form's outline. */
            for (int oy = 0; oy < 2; ++oy)
                for (int ox = 0; ox < 2; ++ox) {
                    int x = int(floor(a[0] + t * dx)) + ox, y = int(floor(a[1] + t * dy)) + oy;
                    if (x < 0 || y < 0 || x >= width || y >= height) continue;
                    size_t i = size_t(y) * width + x;
                    if (z <= depth[i]) continue;
                    depth[i] = z;
                    memcpy(&rgb[3 * i], colour, 3);
                }
        }
    }

    /* A point as the vector form draws it: a disc with a darker rim.  Points
    ** lie over every polygon and the nearest over the others, which their
    ** own depth buffer sorts out. */
    void disc(double cx, double cy, float near, const uint8_t* fill, const uint8_t* rim, std::vector<float>& pointDepth) {
        // The stroke straddles the circle's edge, half inside and half outside. In pixels the disc
        // reaches out to 5.4 and its rim begins at 4.2.
        double r = (kPointRadius + kPointStroke / 2) * kRasterScale, inner = (kPointRadius - kPointStroke / 2) * kRasterScale;
        int x0 = std::max(0, int(floor(cx - r))), x1 = std::min(width - 1, int(ceil(cx + r)));
        int y0 = std::max(0, int(floor(cy - r))), y1 = std::min(height - 1, int(ceil(cy + r)));
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                double dx = x + 0.5 - cx, dy = y + 0.5 - cy, d2 = dx * dx + dy * dy;
                if (d2 > r * r) continue;
                size_t i = size_t(y) * width + x;
                // Only pointDepth is tested, not the depth left by the polygons, so a point behind
                // a surface still shows.
                if (near <= pointDepth[i]) continue;
                pointDepth[i] = near;
                memcpy(&rgb[3 * i], d2 >= inner * inner ? rim : fill, 3);
            }
    }
};

void bytesOf(Colour c, uint8_t* out) { out[0] = Raster::byte(c.r), out[1] = Raster::byte(c.g), out[2] = Raster::byte(c.b); }

/* Draws one panel's meshes into a raster whose pixel (0, 0) lies at the
** panel box's top left corner, (left, top) in SVG units. */
void drawRaster(Raster& r, const Panel& panel, View view, const Frame& f, double left, double top, double movedScale) {
    // Page coordinates less the panel's corner, times the pixels per unit, give pixel coordinates.
    // The depth goes along unscaled, as it is only compared.
    auto screen = [&](const float* p, float* out) {
        Projected q = project(view, p);
        out[0] = static_cast<float>((f.x(q.u) - left) * kRasterScale);
        out[1] = static_cast<float>((f.y(q.v) - top) * kRasterScale);
        out[2] = static_cast<float>(q.near);
    };
    // All polygons of all meshes come before the first point, because points overwrite the colour
    // without regard to surfaces.
    for (const PanelMesh& m : panel.meshes) {
        if (!hasPolygons(m)) continue;
        const std::vector<float>& xyz = *m.xyz;
        eachPolygon(m, view, movedScale, [&](const int32_t* face, size_t corners, Colour fill) {
            uint8_t colour[3];
            bytesOf(fill, colour);
            float first[3], prev[3], cur[3];
            screen(&xyz[3 * static_cast<size_t>(face[0])], first);
            screen(&xyz[3 * static_cast<size_t>(face[1])], prev);
            // Fans the polygon out from its first corner: (0,1,2), (0,2,3) and so on. eachPolygon
            // hands over three corners at least, so the two read above exist.
            for (size_t i = 2; i < corners; ++i) {
                screen(&xyz[3 * static_cast<size_t>(face[i])], cur);
                r.triangle(first, prev, cur, colour);
                memcpy(prev, cur, sizeof prev);
            }
        });
    }
    std::vector<float> pointDepth;
    for (const PanelMesh& m : panel.meshes) {
        if (hasPolygons(m)) continue;
        // Allocated at the first mesh of points and then shared by the later ones, so that points
        // of different meshes hide each other by depth too.
        if (pointDepth.empty()) pointDepth.assign(r.depth.size(), -HUGE_VALF);
        const std::vector<float>& xyz = *m.xyz;
        for (size_t i = 0; i < xyz.size() / 3; ++i) {
            float s[3];
            screen(&xyz[3 * i], s);
            Colour c = colourOf(m, movedScale, m.moved ? (*m.moved)[i] : 0);
            uint8_t fill[3], rim[3];
            bytesOf(c, fill);
            bytesOf(mix(c, kEdge, 0.45), rim);
            r.disc(s[0], s[1], s[2], fill, rim, pointDepth);
        }
    }
}

// The pointer is the string that pngOf hands to png_set_write_fn. libpng calls this with pieces of
// the file in order.
void appendPng(png_structp png, png_bytep data, png_size_t size) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}

std::string pngOf(const Raster& r) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, nullptr);
        throw std::bad_alloc();
    }
    // libpng reports an error by jumping back to this point, where setjmp then returns non-zero.
    // png and info are set before it and not changed until the writing is done, so both can still
    // be released here.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("the preview's image could not be encoded");
    }
    png_set_write_fn(png, &out, appendPng, nullptr);
    png_set_IHDR(png, info, r.width, r.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < r.height; ++y) png_write_row(png, const_cast<png_bytep>(&r.rgb[3 * size_t(y) * r.width]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::string base64(const std::string& in) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // The casts to uint8_t matter: a plain char of 0x80 or more may be negative and would
        // spill ones into the higher bits.
        uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
        out += kDigits[v >> 18], out += kDigits[(v >> 12) & 63], out += kDigits[(v >> 6) & 63], out += kDigits[v & 63];
    }
    // One or two bytes are left over. One gives two digits and "==", two give three digits and
    // "=": "Ma" becomes "TWE=".
    if (i < in.size()) {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16 | (i + 1 < in.size() ? uint32_t(uint8_t(in[i + 1])) << 8 : 0);
        out += kDigits[v >> 18], out += kDigits[(v >> 12) & 63];
        out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Counts polygons as listed, including those that eachPolygon would skip, so it may exceed what is
// drawn. It decides the form of the picture and is quoted in the note.
size_t elementCount(const Preview& p) {
    size_t n = 0;
    for (const PreviewRow& row : p.rows)
        for (const Panel& panel : row.panels)
            for (const PanelMesh& m : panel.meshes) n += hasPolygons(m) ? m.faces->count() : m.xyz->size() / 3;
    return n;
}

// In SVG units. kPanelW and kPanelH bound the drawing inside a panel, not the panel itself, which
// adds a margin and may be wider for its caption.
const double kPanelW = 300, kPanelH = 400, kGap = 24, kMargin = 24;
const double kHeadingH = 52, kTitleH = 40, kLegendH = 40, kNoteH = 28;

} // namespace

// These words must agree with the axes that project assigns to each view, including its default.
const char* viewDescription(View v) {
    switch (v) {
    case View::Side: return "side view from +x (-z to the right, y up)";
    case View::Top: return "top view from +y (x to the right, -z up)";
    case View::Front:
    default: return "front view from +z (x to the right, y up)";
    }
}

std::string previewSvg(const Preview& p) {
    Box box;
    size_t columns = 0;
    for (const PreviewRow& row : p.rows) {
        columns = std::max(columns, row.panels.size());
        for (const Panel& panel : row.panels)
            for (const PanelMesh& m : panel.meshes)
                for (size_t i = 0; i < m.xyz->size() / 3; ++i) box.add(project(p.view, &(*m.xyz)[3 * i]));
    }
    // The floor keeps the divisions below valid when everything lies on a line or point, or when
    // there is no vertex at all and the box is still inside out.
    double bw = std::max(box.u1 - box.u0, 1e-9), bh = std::max(box.v1 - box.v0, 1e-9);
    // The tighter side sets the scale. A box 0.5 wide and 1.8 high allows 600 and 222.2, so it is
    // drawn 111.1 by 400. The panel becomes 246 by 416, with the drawing centred across it.
    double scale = std::min(kPanelW / bw, kPanelH / bh);
    double drawW = bw * scale, drawH = bh * scale;
    double panelW = std::max(drawW, 230.0) + 16, panelH = drawH + 16;
    // With no columns, columns - 1 would wrap round, as it is unsigned.
    double width = 2 * kMargin + columns * panelW + (columns ? (columns - 1) * kGap : 0);
    double rowH = kTitleH + panelH + kLegendH;
    double height = kHeadingH + p.rows.size() * rowH + kNoteH + kMargin;
    auto panelLeft = [&](size_t c) { return kMargin + c * (panelW + kGap); };
    // The writing loop further down reaches the same place by adding rowH to top for each row. The
    // two must stay in step, or the images and marks would leave their frames.
    auto boxTopOf = [&](size_t r) { return kHeadingH + r * rowH + kTitleH; };
    auto frameOf = [&](size_t r, size_t c) { return Frame{scale, panelLeft(c) + (panelW - drawW) / 2, boxTopOf(r) + 8, box}; };

    /* The raster form: every panel drawn into its image first, a few at a
    ** time on threads of their own. */
    const bool raster = elementCount(p) > kMostElements;
    std::vector<std::vector<std::string>> images(p.rows.size());
    if (raster) {
        struct Job { size_t row, column; };
        std::vector<Job> jobs;
        for (size_t r = 0; r < p.rows.size(); ++r) {
            images[r].resize(p.rows[r].panels.size());
            for (size_t c = 0; c < p.rows[r].panels.size(); ++c) jobs.push_back({r, c});
        }
        // Rounded up to whole pixels. The image is later stretched to the exact size of the panel,
        // so the fraction of a pixel does no harm.
        const int w = static_cast<int>(ceil(panelW * kRasterScale)), h = static_cast<int>(ceil(panelH * kRasterScale));
        std::atomic<size_t> next{0};
        std::vector<std::exception_ptr> errors(jobs.size());
        auto work = [&] {
            // Each thread takes the next job number until none is left. A job writes only its own
            // slots in images and errors, which have their full size beforehand, so no lock is
            // needed.
            for (size_t j; (j = next++) < jobs.size();) {
                try {
                    const Job& job = jobs[j];
                    Raster r(w, h);
                    drawRaster(r, p.rows[job.row].panels[job.column], p.view, frameOf(job.row, job.column), panelLeft(job.column),
                               boxTopOf(job.row), p.rows[job.row].movedScale);
                    images[job.row][job.column] = base64(pngOf(r));
                } catch (...) {
                    // An exception that left a thread would end the program, so it is kept for
                    // this function to throw again. The thread goes on with other jobs.
                    errors[j] = std::current_exception();
                }
            }
        };
        // At most four panels are in memory as rasters at once, this thread's own among them.
        // hardware_concurrency may return 0, hence the max.
        size_t threads = std::min<size_t>({jobs.size(), 4, std::max(1u, std::thread::hardware_concurrency())});
        std::vector<std::thread> pool;
        for (size_t t = 1; t < threads; ++t) pool.push_back(quietThread(work));
        work();
        // The threads use locals of this block by reference, and errors and images are complete
        // only after they end, so the joins come first.
        for (std::thread& t : pool) t.join();
        for (const std::exception_ptr& e : errors)
            if (e) std::rethrow_exception(e);
    }

    std::string s;
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"" + num(width) +
         "\" height=\"" + num(height) + "\" viewBox=\"0 0 " + num(width) + " " + num(height) +
         "\" font-family=\"DejaVu Sans, Arial, sans-serif\">\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    s += "<text x=\"" + num(kMargin) + "\" y=\"34\" font-size=\"17\" font-weight=\"bold\" fill=\"#222\">" +
         escape(p.heading) + "</text>\n";

    double top = kHeadingH;
    for (size_t r = 0; r < p.rows.size(); ++r) {
        const PreviewRow& row = p.rows[r];
        for (size_t c = 0; c < row.panels.size(); ++c) {
            const Panel& panel = row.panels[c];
            double left = panelLeft(c);
            s += "<text x=\"" + num(left) + "\" y=\"" + num(top + 16) + "\" font-size=\"13\" font-weight=\"bold\" fill=\"#222\">" +
                 escape(panel.title) + "</text>\n";
            // Fitted before it is escaped: the limit counts characters as shown, and a cut cannot
            // fall inside an entity such as "&amp;".
            s += "<text x=\"" + num(left) + "\" y=\"" + num(top + 32) + "\" font-size=\"11\" fill=\"#555\">" +
                 escape(fitted(panel.caption, panelW)) + "</text>\n";
            double boxTop = top + kTitleH;
            // Left unclosed, because each form ends the element with its own fill. The raster form
            // draws it after the image, so that the border lies on top.
            std::string frame = "<rect x=\"" + num(left) + "\" y=\"" + num(boxTop) + "\" width=\"" + num(panelW) +
                                "\" height=\"" + num(panelH) + "\"";
            if (raster) {
                s += "<image x=\"" + num(left) + "\" y=\"" + num(boxTop) + "\" width=\"" + num(panelW) + "\" height=\"" +
                     num(panelH) + "\" preserveAspectRatio=\"none\" xlink:href=\"data:image/png;base64,";
                s += images[r][c];
                // s now holds its own copy, and an encoded panel is large, so this one is freed at
                // once.
                std::string().swap(images[r][c]);
                s += "\"/>\n" + frame + " fill=\"none\" stroke=\"#cccccc\"/>\n";
                continue;
            }
            s += frame + " fill=\"#f7f7f5\" stroke=\"#cccccc\"/>\n";
            Frame f = frameOf(r, c);
            std::vector<Mark> marks;
            for (const PanelMesh& m : panel.meshes) collect(m, p.view, f, row.movedScale, marks);
            /* Polygons back to front; points have no area to hide anything
            ** behind them, so they come last, where nothing hides them. */
            std::stable_sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) {
                // When the kinds differ, a goes first just if b is the point. Among the same kind
                // the farther goes first, and the stable sort leaves ties in the order of
                // collection.
                bool pa = a.points.empty(), pb = b.points.empty();
                return pa != pb ? pb : a.near < b.near;
            });
            // The group sets the thin outline that its shapes inherit. Points and edge-on polygons
            // override the parts they need.
            s += "<g stroke=\"#1e2a38\" stroke-opacity=\"0.45\" stroke-width=\"0.3\" stroke-linejoin=\"round\">\n";
            for (const Mark& mk : marks) {
                if (mk.points.empty())
                    s += "<circle cx=\"" + num(mk.u) + "\" cy=\"" + num(mk.v) + "\" r=\"2.4\" stroke-width=\"0.6\" fill=\"" + mk.fill + "\"/>\n";
                else if (mk.edgeOn)
                    s += "<polygon points=\"" + mk.points + "\" fill=\"" + mk.fill + "\" stroke=\"" + mk.fill +
                         "\" stroke-opacity=\"1\" stroke-width=\"1.2\"/>\n";
                else
                    s += "<polygon points=\"" + mk.points + "\" fill=\"" + mk.fill + "\"/>\n";
            }
            s += "</g>\n";
        }
        /* The colour key for this row's displacement colouring. */
        double ly = top + kTitleH + panelH + 14;
        if (row.movedScale > 0) {
            // Gradient names are shared by the whole document, so each row needs its own for its
            // key.
            std::string id = "ramp" + std::to_string(r);
            s += "<defs><linearGradient id=\"" + id + "\"><stop offset=\"0\" stop-color=\"#9a9a9a\"/><stop offset=\"1\" stop-color=\"" +
                 hex(kHot) + "\"/></linearGradient></defs>\n";
            s += "<rect x=\"" + num(kMargin) + "\" y=\"" + num(ly) + "\" width=\"160\" height=\"10\" fill=\"url(#" + id + ")\"/>\n";
            char scaleText[64];
            snprintf(scaleText, sizeof scaleText, "%.4g", row.movedScale);
            s += "<text x=\"" + num(kMargin + 170) + "\" y=\"" + num(ly + 9) + "\" font-size=\"11\" fill=\"#444\">colour: distance moved from rest, 0 (mesh colour) to " +
                 std::string(scaleText) + " or more (orange)</text>\n";
        } else {
            s += "<text x=\"" + num(kMargin) + "\" y=\"" + num(ly + 9) + "\" font-size=\"11\" fill=\"#444\">nothing moved</text>\n";
        }
        top += rowH;
    }
    // A copy, as the raster form adds to it. The addition tells the reader why the surfaces are
    // not separate shapes.
    std::string note = p.note;
    if (raster) note += "; surfaces drawn as images, " + std::to_string(elementCount(p)) + " polygons and points in all";
    s += "<text x=\"" + num(kMargin) + "\" y=\"" + num(top + 14) + "\" font-size=\"11\" fill=\"#666\">" + escape(note) +
         "</text>\n";
    s += "</svg>\n";
    return s;
}

} // namespace transfer
