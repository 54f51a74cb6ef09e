/*
 * Makes three OBJ texts from one small table of cross-sections. The table is smoothed into a dense
 * profile, which is cut into elliptical rings at even distances along it and joined into faces.
 * Body, shirt and bulge all use the same dense profile, which keeps the shirt just outside the
 * body and centres the bulge on its surface. The bulged shape moves a copy of the body's vertices
 * and reuses its faces, so the two files match vertex for vertex.
 */
#include "example.h"

#include <math.h>
#include <stdio.h>

#include <vector>

namespace transfer {
namespace {

constexpr double kPi = 3.14159265358979323846;

/* The body's outline from the bottom (y = 0) to the top of the head
** (y = 1): height, half-width (x) and half-depth (z) of the cross-section. */
struct Outline { double y, rx, rz; };
// Heights must rise from row to row, since lengthAtHeight() searches upwards. The first and last
// rows have zero radius, so the surface can close in a single point at each end.
const Outline kOutline[] = {
    {0.00, 0.000, 0.000}, {0.015, 0.085, 0.070}, {0.06, 0.150, 0.105}, {0.16, 0.165, 0.115},
    {0.30, 0.135, 0.095}, {0.44, 0.155, 0.105}, {0.54, 0.180, 0.105}, {0.60, 0.175, 0.095},
    {0.64, 0.110, 0.070}, {0.67, 0.050, 0.050}, {0.72, 0.048, 0.048}, {0.76, 0.075, 0.080},
    {0.84, 0.092, 0.100}, {0.92, 0.080, 0.088}, {0.975, 0.040, 0.045}, {1.00, 0.000, 0.000},
};
constexpr int kOutlinePoints = sizeof kOutline / sizeof kOutline[0];

// Runs from p1 at t = 0 to p2 at t = 1; p0 and p3 only set the slopes, so the curve passes through
// every row of the table.
double catmullRom(double p0, double p1, double p2, double p3, double t) {
    return 0.5 * (2 * p1 + (-p0 + p2) * t + (2 * p0 - 5 * p1 + 4 * p2 - p3) * t * t +
                  (-p0 + 3 * p1 - 3 * p2 + p3) * t * t * t);
}

/* The outline sampled densely, with the distance along it, so that rings
** can be spaced evenly over the surface rather than evenly in height. */
struct Dense {
    std::vector<Outline> at;
    std::vector<double> length;
};

// The 16 rows give 15 spans of 200 samples plus the end point, 3001 in all. At both ends the
// missing neighbour is replaced by the end row itself, and fmax stops the curve from swinging to a
// negative radius.
Dense denseOutline() {
    Dense d;
    const int per = 200;
    for (int s = 0; s + 1 < kOutlinePoints; ++s) {
        const Outline& p0 = kOutline[s > 0 ? s - 1 : 0];
        const Outline& p1 = kOutline[s];
        const Outline& p2 = kOutline[s + 1];
        const Outline& p3 = kOutline[s + 2 < kOutlinePoints ? s + 2 : kOutlinePoints - 1];
        for (int i = 0; i < per; ++i) {
            double t = double(i) / per;
            d.at.push_back({catmullRom(p0.y, p1.y, p2.y, p3.y, t), fmax(0.0, catmullRom(p0.rx, p1.rx, p2.rx, p3.rx, t)),
                            fmax(0.0, catmullRom(p0.rz, p1.rz, p2.rz, p3.rz, t))});
        }
    }
    // t stops short of 1, so each span leaves its end to the next one and the last row has to be
    // added here.
    d.at.push_back(kOutline[kOutlinePoints - 1]);
    d.length.push_back(0.0);
    for (size_t i = 1; i < d.at.size(); ++i)
        d.length.push_back(d.length.back() + hypot(d.at[i].y - d.at[i - 1].y, d.at[i].rx - d.at[i - 1].rx));
    return d;
}

// Interpolates between the two samples around s. Starting at 1 keeps i - 1 valid, and a span of no
// length gives t = 0 instead of a division by zero. Callers keep s within the total length.
Outline outlineAtLength(const Dense& d, double s) {
    size_t i = 1;
    while (i + 1 < d.length.size() && d.length[i] < s) ++i;
    double span = d.length[i] - d.length[i - 1];
    double t = span > 0 ? (s - d.length[i - 1]) / span : 0.0;
    const Outline& a = d.at[i - 1];
    const Outline& b = d.at[i];
    return {a.y + (b.y - a.y) * t, a.rx + (b.rx - a.rx) * t, a.rz + (b.rz - a.rz) * t};
}

// The first sample at or above y follows one below it, so the divisor is positive for heights
// above the bottom. A height above the top gives the full length.
double lengthAtHeight(const Dense& d, double y) {
    for (size_t i = 1; i < d.at.size(); ++i)
        if (d.at[i].y >= y) {
            double t = (y - d.at[i - 1].y) / (d.at[i].y - d.at[i - 1].y);
            return d.length[i - 1] + (d.length[i] - d.length[i - 1]) * t;
        }
    return d.length.back();
}

struct Grid {
    std::vector<double> xyz;
    std::vector<std::vector<int>> faces; /* 0-based */
};

// grow widens both half-axes; turn shifts the ring by a fraction of a segment, so 0.5 with 40
// segments starts it at 4.5 degrees.
void addRing(Grid& g, const Outline& o, int segments, double grow, double turn) {
    for (int j = 0; j < segments; ++j) {
        double a = 2 * kPi * (j + turn) / segments;
        g.xyz.insert(g.xyz.end(), {(o.rx + grow) * cos(a), o.y, (o.rz + grow) * sin(a)});
    }
}

/* Quads between consecutive rings, wound so that they face outwards. */
void joinRings(Grid& g, int first, int rings, int segments) {
    for (int k = 0; k + 1 < rings; ++k)
        for (int j = 0; j < segments; ++j) {
            int a = first + k * segments + j;
            // The modulo closes the ring: with first = 1 and 48 segments, vertex 48 is joined back
            // to vertex 1.
            int b = first + k * segments + (j + 1) % segments;
            g.faces.push_back({a, a + segments, b + segments, b});
        }
}

// Vertex 0 is the bottom point, the rings follow from 1, and the top point comes last: index 2881
// for 60 rings of 48. Dividing by rings + 1 keeps the rings off both points, which are closed with
// triangle fans.
Grid body(const Dense& d, int rings, int segments) {
    Grid g;
    g.xyz.insert(g.xyz.end(), {0.0, kOutline[0].y, 0.0});
    for (int k = 1; k <= rings; ++k) addRing(g, outlineAtLength(d, d.length.back() * k / (rings + 1)), segments, 0, 0);
    g.xyz.insert(g.xyz.end(), {0.0, kOutline[kOutlinePoints - 1].y, 0.0});
    int top = 1 + rings * segments;
    for (int j = 0; j < segments; ++j) g.faces.push_back({0, 1 + j, 1 + (j + 1) % segments});
    joinRings(g, 1, rings, segments);
    int last = 1 + (rings - 1) * segments;
    for (int j = 0; j < segments; ++j) g.faces.push_back({last + j, top, last + (j + 1) % segments});
    return g;
}

// Dividing by rings - 1 puts a ring exactly on each edge, so at least two rings are needed. No end
// points are added, which leaves the shell open.
Grid shirt(const Dense& d, double fromY, double toY, int rings, int segments, double grow) {
    Grid g;
    double s0 = lengthAtHeight(d, fromY), s1 = lengthAtHeight(d, toY);
    for (int k = 0; k < rings; ++k) addRing(g, outlineAtLength(d, s0 + (s1 - s0) * k / (rings - 1)), segments, grow, 0.5);
    joinRings(g, 0, rings, segments);
    return g;
}

/* The right flank pushed outwards around the waist, fading to nothing
** (exactly) at a set distance, so most of the body does not move at all. */
std::vector<double> bulge(const Grid& g, const Dense& d) {
    const double centreY = 0.26, reach = 0.15, depth = 0.06;
    double s = lengthAtHeight(d, centreY);
    const double cx = outlineAtLength(d, s).rx;
    std::vector<double> out = g.xyz;
    for (size_t v = 0; v < g.xyz.size() / 3; ++v) {
        double x = g.xyz[3 * v], y = g.xyz[3 * v + 1], z = g.xyz[3 * v + 2];
        double dist = sqrt((x - cx) * (x - cx) + (y - centreY) * (y - centreY) + z * z);
        double flat = hypot(x, z);
        // A vertex on the axis has no outward direction, and the steps below divide by flat.
        if (dist >= reach || flat == 0) continue;
        double t = 1 - dist / reach;
        // The push eases from depth at the centre to zero at reach: halfway, t = 0.5 gives 0.06 *
        // 0.25 * 2 = 0.03.
        double push = depth * t * t * (3 - 2 * t);
        out[3 * v] = x + push * x / flat;
        out[3 * v + 2] = z + push * z / flat;
    }
    return out;
}

std::string objText(const char* heading, const std::vector<double>& xyz, const std::vector<std::vector<int>>& faces) {
    std::string s = heading;
    // Ample for coordinates near 1, about 32 characters a line; a longer line would be cut and
    // lose its newline.
    char line[96];
    for (size_t v = 0; v < xyz.size() / 3; ++v) {
        snprintf(line, sizeof line, "v %.6f %.6f %.6f\n", xyz[3 * v], xyz[3 * v + 1], xyz[3 * v + 2]);
        s += line;
    }
    for (const std::vector<int>& f : faces) {
        s += "f";
        for (int i : f) s += " " + std::to_string(i + 1);
        s += "\n";
    }
    return s;
}

} // namespace

Example builtInExample() {
    Dense d = denseOutline();
    Grid main = body(d, 60, 48);
    Grid guest = shirt(d, 0.10, 0.64, 26, 40, 0.02);
    Example e;
    e.mainName = "body.obj";
    e.shapeName = "body.bulge.obj";
    e.guestName = "shirt.obj";
    e.mainText = objText("# quorvel-transfer built-in example: the body at rest\no body\n", main.xyz, main.faces);
    e.shapeText = objText("# quorvel-transfer built-in example: the body with its right flank bulging out\n"
                          "# (same vertices in the same order as body.obj)\no body_bulge\n",
                          bulge(main, d), main.faces);
    e.guestText = objText("# quorvel-transfer built-in example: a shirt over the body at rest\no shirt\n", guest.xyz,
                          guest.faces);
    return e;
}

} // namespace transfer
