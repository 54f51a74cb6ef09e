/*
** A plain C face of the stand-in host records, for callers that cannot use
** C++ (the Python module's tests reach it through ctypes).  Every function
** forwards to host::Scene or to the field helpers of standin.h, so the
** offsets stay in layout.h alone.  Built as the shared library
** quorvel_host_c in the build tree; never shipped.
**
** A scene function that fails (a name too long for its field, an odd
** number of coordinates, no memory) returns null and leaves the reason in
** qh_error(); no C++ exception crosses this boundary.
*/
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <exception>
#include <string>
#include <vector>

#include "standin.h"

#if defined(_WIN32)
#define QH_API extern "C" __declspec(dllexport)
#else
#define QH_API extern "C" __attribute__((visibility("default")))
#endif

struct qh_scene {
    explicit qh_scene(host::Bounds b) : scene(b) {}
    host::Scene scene;
    std::string error;
};

namespace {

template <typename T> std::vector<T> values(const T* data, int32_t count) {
    if (!data || count <= 0) return {};
    return std::vector<T>(data, data + count);
}

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

/* Runs a scene operation; a thrown error becomes a null result. */
template <typename F> void* guarded(qh_scene* s, F&& f) {
    if (!s) return nullptr;
    try {
        s->error.clear();
        return f(s->scene);
    } catch (const std::exception& e) {
        s->error = e.what();
    } catch (...) {
        s->error = "unknown error";
    }
    return nullptr;
}

} // namespace

/* ---- the scene ------------------------------------------------------------ */

/* bounds: 0 guard bytes, 1 every allocation ends at an inaccessible page,
** 2 every allocation starts right after one. */
QH_API qh_scene* qh_scene_new(int32_t bounds) {
    host::Bounds b = bounds == 1   ? host::Bounds::fenceAfter
                     : bounds == 2 ? host::Bounds::fenceBefore
                                   : host::Bounds::guardBytes;
    try {
        return new qh_scene(b);
    } catch (...) {
        return nullptr;
    }
}

QH_API void qh_scene_free(qh_scene* s) { delete s; }

QH_API const char* qh_error(const qh_scene* s) { return s ? s->error.c_str() : "no scene"; }

QH_API int32_t qh_guards_intact(const qh_scene* s) { return s && s->scene.guardsIntact() ? 1 : 0; }

/* Copies up to capacity bytes of the scene's snapshot into out and returns
** the snapshot's full size, so a caller can ask with capacity 0 first. */
QH_API size_t qh_snapshot(const qh_scene* s, unsigned char* out, size_t capacity) {
    if (!s) return 0;
    std::vector<unsigned char> all = s->scene.snapshot();
    if (out && capacity) memcpy(out, all.data(), all.size() < capacity ? all.size() : capacity);
    return all.size();
}

QH_API void* qh_floats(qh_scene* s, const float* xs, int32_t count) {
    return guarded(s, [&](host::Scene& sc) -> void* { return sc.floats(values(xs, count)); });
}

/* ---- datablocks ----------------------------------------------------------- */

/* count is the number of floats, three per vertex. */
QH_API void* qh_mesh(qh_scene* s, const char* name, const float* xyz, int32_t count) {
    return guarded(s, [&](host::Scene& sc) { return sc.mesh(text(name), values(xyz, count)); });
}

QH_API void* qh_mesh_raw(qh_scene* s, const char* name, int32_t totvert, void* mvert) {
    return guarded(s, [&](host::Scene& sc) { return sc.meshRaw(text(name), totvert, mvert); });
}

QH_API void* qh_object(qh_scene* s, const char* name, void* mesh) {
    return guarded(s, [&](host::Scene& sc) { return sc.object(text(name), mesh); });
}

/* An object whose address a partner property can hold; null (with a reason
** in qh_error) where the platform cannot place one. */
QH_API void* qh_low_object(qh_scene* s, const char* name, void* mesh) {
    void* ob = guarded(s, [&](host::Scene& sc) { return sc.lowObject(text(name), mesh); });
    if (s && !ob && s->error.empty()) s->error = "no low addresses on this platform";
    return ob;
}

QH_API void* qh_add_key_block(qh_scene* s, void* mesh, const float* xyz, int32_t count) {
    return guarded(s, [&](host::Scene& sc) { return sc.addKeyBlock(mesh, values(xyz, count)); });
}

QH_API void* qh_add_key_block_raw(qh_scene* s, void* mesh, int32_t totelem, void* data) {
    return guarded(s, [&](host::Scene& sc) { return sc.addKeyBlockRaw(mesh, totelem, data); });
}

/* ---- custom properties ---------------------------------------------------- */

QH_API void* qh_properties(qh_scene* s, void* id) {
    return guarded(s, [&](host::Scene& sc) { return sc.properties(id); });
}

QH_API void* qh_group(qh_scene* s, const char* name) {
    return guarded(s, [&](host::Scene& sc) { return sc.group(text(name)); });
}

QH_API void* qh_add(qh_scene* s, void* group, void* member) {
    return guarded(s, [&](host::Scene& sc) { return sc.add(group, member); });
}

QH_API void* qh_int(qh_scene* s, const char* name, int32_t value) {
    return guarded(s, [&](host::Scene& sc) { return sc.intProp(text(name), value); });
}

QH_API void* qh_double(qh_scene* s, const char* name, double value) {
    return guarded(s, [&](host::Scene& sc) { return sc.doubleProp(text(name), value); });
}

QH_API void* qh_string(qh_scene* s, const char* name, const char* value, int32_t bufferSize) {
    return guarded(s, [&](host::Scene& sc) { return sc.stringProp(text(name), text(value), bufferSize); });
}

QH_API void* qh_double_array(qh_scene* s, const char* name, const double* xs, int32_t count) {
    return guarded(s, [&](host::Scene& sc) { return sc.doubleArray(text(name), values(xs, count)); });
}

QH_API void* qh_list(qh_scene* s, const char* name, int32_t count) {
    return guarded(s, [&](host::Scene& sc) { return sc.list(text(name), count); });
}

/* Returns prop, or null on failure. */
QH_API void* qh_set_doubles(qh_scene* s, void* prop, const double* xs, int32_t count) {
    return guarded(s, [&](host::Scene& sc) {
        sc.setDoubles(prop, values(xs, count));
        return prop;
    });
}

QH_API void* qh_set_list(qh_scene* s, void* prop, int32_t count) {
    return guarded(s, [&](host::Scene& sc) {
        sc.setList(prop, count);
        return prop;
    });
}

/* count is the number of doubles, three per vertex. */
QH_API void* qh_position_list(qh_scene* s, const char* name, const double* xyz, int32_t count) {
    return guarded(s, [&](host::Scene& sc) { return sc.positionList(text(name), values(xyz, count)); });
}

QH_API void* qh_influence_table(qh_scene* s, int32_t vertices, int32_t slots, double fill) {
    return guarded(s, [&](host::Scene& sc) { return sc.influenceTable(vertices, slots, fill); });
}

/* ---- reading and poking fields -------------------------------------------- */

/* The partner property value for p; 0 with *ok = 0 when p has none. */
QH_API int32_t qh_address_value(const void* p, int32_t* ok) {
    try {
        int32_t v = host::addressValue(p);
        if (ok) *ok = 1;
        return v;
    } catch (...) {
        if (ok) *ok = 0;
        return 0;
    }
}

QH_API void* qh_object_mesh(const void* ob) { return host::objectMesh(ob); }
QH_API void* qh_mesh_key(const void* mesh) { return host::meshKey(mesh); }
QH_API void* qh_mesh_verts(const void* mesh) { return host::meshVerts(mesh); }
QH_API void qh_set_mesh_vert_count(void* mesh, int32_t totvert) { host::setMeshVertCount(mesh, totvert); }
QH_API void* qh_id_properties(const void* id) { return host::idProperties(id); }

QH_API int32_t qh_key_block_count(const void* kb) { return host::keyBlockCount(kb); }
QH_API float* qh_key_block_data(const void* kb) { return host::keyBlockData(kb); }

QH_API void* qh_prop_pointer(const void* prop) { return host::propPointer(prop); }
QH_API int32_t qh_prop_len(const void* prop) { return host::propLen(prop); }
QH_API int32_t qh_prop_int(const void* prop) { return host::propInt(prop); }
QH_API void qh_set_prop_int(void* prop, int32_t value) { host::setPropInt(prop, value); }
QH_API void* qh_element(const void* list, int32_t k) { return host::element(list, k); }
QH_API double qh_value(const void* prop, int32_t k) { return host::value(prop, k); }
QH_API void qh_set_value(void* prop, int32_t k, double v) { host::setValue(prop, k, v); }
