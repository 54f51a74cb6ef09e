/*
** A JSON document kept as its text, with where each value stands in it, so
** that it can be written back with a few values changed and every other
** byte as it was: a glTF file carries fields no library knows (extras,
** extensions, a producer's own), and a rewrite by a JSON writer would drop
** nothing of their values but would reformat all of the file.
**
** nlohmann-json checks the grammar and gives the values; this file finds
** their places in the text.  Keys must be unique in each object, as glTF
** requires: a document that says two things under one name is refused,
** since readers disagree on which one counts.
*/
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace transfer {

using Json = nlohmann::ordered_json;

struct JsonNode {
    const Json* value = nullptr;
    const std::string* key = nullptr; /* an object's member: its name */
    size_t begin = 0, end = 0;        /* the value's text */
    size_t keyBegin = 0, keyEnd = 0;  /* a member's name, quotes and all */
    size_t kidsAt = 0, kidCount = 0;  /* an object's members or an array's items */
};

class JsonText {
public:
    /* Failure names `what` when the text is no JSON, holds a name twice in
    ** one object or nests deeper than any glTF file does. */
    JsonText(std::string text, const std::string& what);
    JsonText(const JsonText&) = delete;
    JsonText& operator=(const JsonText&) = delete;

    const std::string& text() const { return text_; }
    const JsonNode* root() const { return &nodes_[0]; }
    /* An object's member, or null (also when n is no object). */
    const JsonNode* get(const JsonNode* n, const char* key) const;
    /* An array's item i, or null. */
    const JsonNode* at(const JsonNode* n, size_t i) const;
    /* An array's items, an object's members; 0 for anything else. */
    size_t size(const JsonNode* n) const { return n && (n->value->is_array() || n->value->is_object()) ? n->kidCount : 0; }
    /* The i-th member or item, in the text's order. */
    const JsonNode* kid(const JsonNode* n, size_t i) const { return &nodes_[kids_[n->kidsAt + i]]; }
    std::string textOf(const JsonNode* n) const { return text_.substr(n->begin, n->end - n->begin); }

    /* ---- edits, applied all at once by edited() ---- */
    void replace(const JsonNode* n, std::string with);
    /* Items after the last one, separated as the array's own items are. */
    void append(const JsonNode* array, const std::vector<std::string>& items);
    /* The items from `keep` on replaced by `items`, separated as the
    ** array's own items are (append() when keep is its size). */
    void replaceTail(const JsonNode* array, size_t keep, const std::vector<std::string>& items);
    /* A member after the last one, laid out as the last one is. */
    void addMember(const JsonNode* object, const std::string& key, const std::string& value);
    /* Forgets every edit. */
    void dropEdits() { edits_.clear(); }
    /* The text with every edit made. */
    std::string edited() const;

private:
    size_t index(size_t at, int depth, const Json& value, const std::string* key);
    size_t skipSpace(size_t at) const;
    size_t skipScalar(size_t at) const;

    struct Edit {
        size_t begin, end;
        std::string text;
        size_t order;
    };
    std::string text_;
    Json root_;
    std::vector<JsonNode> nodes_;
    std::vector<size_t> kids_;
    std::vector<Edit> edits_;
    std::string what_;
};

/* A value as compact JSON text. */
std::string jsonText(const Json& value);

} // namespace transfer
