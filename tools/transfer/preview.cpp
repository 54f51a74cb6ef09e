#include "preview.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>

namespace transfer {
namespace {

const Colour kHot{0.86, 0.27, 0.05};
const Colour kBackdrop{0.84, 0.84, 0.84};

/* Screen right, screen up and nearness to the viewer of a point. */
struct Projected { double u, v, near; };

Projected project(View view, const float* p) {
    switch (view) {
    case View::Side: return {-p[2], p[1], p[0]}; /* from +x */
    case View::Top: return {p[0], -p[2], p[1]};  /* from +y, -z up the page */
    case View::Front:
    default: return {p[0], p[1], p[2]};          /* from +z */
    }
}

Colour mix(Colour a, Colour b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

std::string hex(Colour c) {
    auto byte = [](double x) { return static_cast<int>(lround(std::min(1.0, std::max(0.0, x)) * 255)); };
    char buf[8];
    snprintf(buf, sizeof buf, "#%02x%02x%02x", byte(c.r), byte(c.g), byte(c.b));
    return buf;
}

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

std::string num(double x) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f", x);
    return buf;
}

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
};

struct Frame {
    double scale, left, top; /* screen x = left + (u - u0) * scale */
    Box box;
    double x(double u) const { return left + (u - box.u0) * scale; }
    double y(double v) const { return top + (box.v1 - v) * scale; }
};

/* Shading by how squarely a polygon faces the viewer, whichever way it is
** wound, so that inconsistent windings still read as a surface. */
double facing(View view, const std::vector<float>& xyz, const std::vector<int>& face) {
    double n[3] = {0, 0, 0};
    for (size_t i = 0; i < face.size(); ++i) {
        const float* a = &xyz[3 * face[i]];
        const float* b = &xyz[3 * face[(i + 1) % face.size()]];
        n[0] += (a[1] - b[1]) * (a[2] + b[2]);
        n[1] += (a[2] - b[2]) * (a[0] + b[0]);
        n[2] += (a[0] - b[0]) * (a[1] + b[1]);
    }
    double len = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (len == 0) return 0.5;
    int axis = view == View::Side ? 0 : view == View::Top ? 1 : 2;
    return fabs(n[axis]) / len;
}

void collect(const PanelMesh& m, View view, const Frame& f, double movedScale, std::vector<Mark>& marks) {
    const std::vector<float>& xyz = *m.xyz;
    size_t count = xyz.size() / 3;
    auto colourOf = [&](double moved) {
        if (m.backdrop) return kBackdrop;
        if (!m.moved || movedScale <= 0) return m.colour;
        return mix(m.colour, kHot, std::min(1.0, moved / movedScale));
    };
    if (m.faces && !m.faces->empty()) {
        for (const std::vector<int>& face : *m.faces) {
            if (face.size() < 3) continue;
            bool inside = true;
            for (int i : face) inside = inside && i >= 0 && static_cast<size_t>(i) < count;
            if (!inside) continue;
            Mark mk{0, "", 0, 0, ""};
            double moved = 0;
            for (int i : face) {
                Projected p = project(view, &xyz[3 * i]);
                mk.near += p.near;
                if (!mk.points.empty()) mk.points += ' ';
                mk.points += num(f.x(p.u)) + "," + num(f.y(p.v));
                if (m.moved) moved += (*m.moved)[i];
            }
            mk.near /= face.size();
            moved /= face.size();
            Colour c = colourOf(moved);
            double light = 0.45 + 0.55 * facing(view, xyz, face);
            mk.fill = hex({c.r * light, c.g * light, c.b * light});
            marks.push_back(std::move(mk));
        }
    } else {
        for (size_t i = 0; i < count; ++i) {
            Projected p = project(view, &xyz[3 * i]);
            marks.push_back({p.near, "", f.x(p.u), f.y(p.v), hex(colourOf(m.moved ? (*m.moved)[i] : 0))});
        }
    }
}

const double kPanelW = 300, kPanelH = 400, kGap = 24, kMargin = 24;
const double kHeadingH = 52, kTitleH = 40, kLegendH = 40, kNoteH = 28;

} // namespace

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
    double bw = std::max(box.u1 - box.u0, 1e-9), bh = std::max(box.v1 - box.v0, 1e-9);
    double scale = std::min(kPanelW / bw, kPanelH / bh);
    double drawW = bw * scale, drawH = bh * scale;
    double panelW = std::max(drawW, 230.0) + 16, panelH = drawH + 16;
    double width = 2 * kMargin + columns * panelW + (columns ? (columns - 1) * kGap : 0);
    double rowH = kTitleH + panelH + kLegendH;
    double height = kHeadingH + p.rows.size() * rowH + kNoteH + kMargin;

    std::string s;
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) + "\" height=\"" + num(height) +
         "\" viewBox=\"0 0 " + num(width) + " " + num(height) + "\" font-family=\"DejaVu Sans, Arial, sans-serif\">\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    s += "<text x=\"" + num(kMargin) + "\" y=\"34\" font-size=\"17\" font-weight=\"bold\" fill=\"#222\">" +
         escape(p.heading) + "</text>\n";

    double top = kHeadingH;
    for (const PreviewRow& row : p.rows) {
        for (size_t c = 0; c < row.panels.size(); ++c) {
            const Panel& panel = row.panels[c];
            double left = kMargin + c * (panelW + kGap);
            s += "<text x=\"" + num(left) + "\" y=\"" + num(top + 16) + "\" font-size=\"13\" font-weight=\"bold\" fill=\"#222\">" +
                 escape(panel.title) + "</text>\n";
            s += "<text x=\"" + num(left) + "\" y=\"" + num(top + 32) + "\" font-size=\"11\" fill=\"#555\">" +
                 escape(panel.caption) + "</text>\n";
            double boxTop = top + kTitleH;
            s += "<rect x=\"" + num(left) + "\" y=\"" + num(boxTop) + "\" width=\"" + num(panelW) + "\" height=\"" +
                 num(panelH) + "\" fill=\"#f7f7f5\" stroke=\"#cccccc\"/>\n";
            Frame f{scale, left + (panelW - drawW) / 2, boxTop + 8, box};
            std::vector<Mark> marks;
            for (const PanelMesh& m : panel.meshes) collect(m, p.view, f, row.movedScale, marks);
            /* Polygons back to front; points have no area to hide anything
            ** behind them, so they come last, where nothing hides them. */
            std::stable_sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) {
                bool pa = a.points.empty(), pb = b.points.empty();
                return pa != pb ? pb : a.near < b.near;
            });
            s += "<g stroke=\"#1e2a38\" stroke-opacity=\"0.45\" stroke-width=\"0.3\" stroke-linejoin=\"round\">\n";
            for (const Mark& mk : marks) {
                if (mk.points.empty())
                    s += "<circle cx=\"" + num(mk.u) + "\" cy=\"" + num(mk.v) + "\" r=\"2.4\" stroke-width=\"0.6\" fill=\"" + mk.fill + "\"/>\n";
                else
                    s += "<polygon points=\"" + mk.points + "\" fill=\"" + mk.fill + "\"/>\n";
            }
            s += "</g>\n";
        }
        /* The colour key for this row's displacement colouring. */
        double ly = top + kTitleH + panelH + 14;
        if (row.movedScale > 0) {
            std::string id = "ramp" + std::to_string(&row - &p.rows[0]);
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
    s += "<text x=\"" + num(kMargin) + "\" y=\"" + num(top + 14) + "\" font-size=\"11\" fill=\"#666\">" + escape(p.note) +
         "</text>\n";
    s += "</svg>\n";
    return s;
}

} // namespace transfer
