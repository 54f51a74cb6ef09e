/*
 * Parses a JSON text with nlohmann-json, then walks text and parsed values side by side to note
 * the byte range of every value, and turns requested changes into splices of the original text.
 * The constructor does all the parsing and indexing; after it, text_, root_, nodes_ and kids_ stay
 * as they are, so node pointers and offsets remain good while edits are queued. The editing
 * methods only add ranges with their new text to edits_, measured in the original text. edited()
 * sorts these and copies the untouched stretches between them.
 */
#include "jsontext.h"

#include <string.h>

#include <algorithm>
#include <stdexcept>

#include "failure.h"

namespace transfer {
namespace {

/* Far deeper than a glTF file nests; a file nested deeper is an attack on
** the stack, not a mesh. */
const int kMaxDepth = 512;

// The four characters JSON's grammar allows between tokens; the C library's isspace() would also
// take vertical tabs and form feeds, and depends on the locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

} // namespace

std::string jsonText(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::strict); }

JsonText::JsonText(std::string text, const std::string& what) : text_(std::move(text)), what_(what) {
    try {
        root_ = Json::parse(text_);
    } catch (const Json::parse_error& e) {
        /* "[json.exception.parse_error.101] parse error at line 1, ...": the
        ** part after the library's tag. */
        std::string why = e.what();
        size_t tag = why.find("] ");
        if (tag != std::string::npos) why = why.substr(tag + 2);
        throw Failure(what_ + ": not JSON: " + why);
    } catch (const Json::exception& e) {
        /* A number past what a double holds, say: "[json.exception.out_of_range.406] ..." */
        std::string why = e.what();
        size_t tag = why.find("] ");
        if (tag != std::string::npos) why = why.substr(tag + 2);
        throw Failure(what_ + ": not JSON this tool can read: " + why);
    }
    nodes_.reserve(64);
    // Only after the parse: index() checks no grammar itself, and the nodes it makes point at
    // values and names inside root_.
    index(skipSpace(0), 0, root_, nullptr);
}

size_t JsonText::skipSpace(size_t at) const {
    /* A byte-order mark is no part of the JSON; nlohmann-json skips it too. */
    if (at == 0 && text_.compare(0, 3, "\xEF\xBB\xBF") == 0) at = 3;
    while (at < text_.size() && isSpace(text_[at])) ++at;
    return at;
}

/* Past a string, number or literal starting at `at` (the text is JSON:
** nlohmann-json has read it). */
size_t JsonText::skipScalar(size_t at) const {
    if (text_[at] == '"') {
        for (size_t i = at + 1; i < text_.size(); ++i) {
            if (text_[i] == '\\') ++i;
            else if (text_[i] == '"') return i + 1;
        }
        throw std::logic_error("unterminated string in JSON that parsed");
    }
    size_t i = at;
    while (i < text_.size() && !isSpace(text_[i]) && !strchr(",]}:", text_[i])) ++i;
    return i;
}

// Makes the node of the value at `at`, then recurses for its kids, and returns its place in
// nodes_. A node is pushed before its kids, so the root is nodes_[0], as root() expects.
size_t JsonText::index(size_t at, int depth, const Json& value, const std::string* key) {
    if (depth > kMaxDepth) throw Failure(what_ + ": JSON nested more than " + std::to_string(kMaxDepth) + " levels deep");
    size_t id = nodes_.size();
    nodes_.push_back(JsonNode{});
    // Reached through nodes_[id] each time: the recursive calls below push to the same vector and
    // may move it, which would leave a reference dangling.
    nodes_[id].value = &value;
    nodes_[id].key = key;
    nodes_[id].begin = at;
    std::vector<size_t> kids;
    char open = text_[at];
    /* With a name twice in an object, nlohmann-json keeps one member for
    ** both, and the text's members and the values part ways: the first
    ** place they do is the duplicate's. */
    const std::string twice = what_ + ": an object names one member twice (glTF needs every name once in an object)";
    if ((open == '{' && !value.is_object()) || (open == '[' && !value.is_array())) throw Failure(twice);
    if (open == '{' || open == '[') {
        size_t i = skipSpace(at + 1);
        // Works because ordered_json iterates members in the order they were inserted, which is
        // the text's order; a sorted map would fall out of step.
        auto member = value.begin();
        size_t item = 0;
        while (text_[i] != (open == '{' ? '}' : ']')) {
            size_t kid;
            if (open == '{') {
                size_t keyBegin = i, keyEnd = skipScalar(i);
                // In {"a":1,"a":2} the parsed object has one member, so the second name finds none
                // left.
                if (member == value.end()) throw Failure(twice);
                if (text_.find('\\', keyBegin) >= keyEnd &&
                    text_.compare(keyBegin + 1, keyEnd - keyBegin - 2, member.key()) != 0)
                    throw Failure(twice);
                i = skipSpace(skipSpace(keyEnd) + 1); /* past the ':' */
                kid = index(i, depth + 1, member.value(), &member.key());
                nodes_[kid].keyBegin = keyBegin;
                nodes_[kid].keyEnd = keyEnd;
                ++member;
            } else {
                if (item >= value.size()) throw Failure(twice);
                kid = index(i, depth + 1, value[item++], nullptr);
            }
            kids.push_back(kid);
            i = skipSpace(nodes_[kid].end);
            if (text_[i] == ',') i = skipSpace(i + 1);
        }
        if (open == '{' && member != value.end()) throw std::logic_error("JSON members and text differ");
        nodes_[id].end = i + 1;
    } else {
        nodes_[id].end = skipScalar(at);
    }
    // Kids are gathered locally and copied in one go because nested values add their own lists to
    // kids_ during the loop; this keeps each node's list contiguous from kidsAt.
    nodes_[id].kidsAt = kids_.size();
    nodes_[id].kidCount = kids.size();
    kids_.insert(kids_.end(), kids.begin(), kids.end());
    return id;
}

// A null n gives null, so lookups can be chained without checking each step. The search is linear
// over the members.
const JsonNode* JsonText::get(const JsonNode* n, const char* key) const {
    if (!n || !n->value->is_object()) return nullptr;
    for (size_t i = 0; i < n->kidCount; ++i) {
        const JsonNode* kid = &nodes_[kids_[n->kidsAt + i]];
        if (*kid->key == key) return kid;
    }
    return nullptr;
}

const JsonNode* JsonText::at(const JsonNode* n, size_t i) const {
    if (!n || !n->value->is_array() || i >= n->kidCount) return nullptr;
    return &nodes_[kids_[n->kidsAt + i]];
}

void JsonText::replace(const JsonNode* n, std::string with) { edits_.push_back({n->begin, n->end, std::move(with), edits_.size()}); }

// Each item must already be JSON text. The separator is copied from the text between the last two
// items: "[1, 2]" plus 3 gives "[1, 2, 3]". With a single item it is a comma and whatever stands
// between the bracket and that item, so an item on its own indented line is followed by another
// laid out alike.
void JsonText::append(const JsonNode* array, const std::vector<std::string>& items) {
    if (items.empty()) return;
    size_t n = array->kidCount;
    std::string out;
    size_t at;
    if (n == 0) {
        at = array->begin + 1;
        for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    } else {
        const JsonNode* last = this->at(array, n - 1);
        std::string sep = n >= 2 ? text_.substr(this->at(array, n - 2)->end, last->begin - this->at(array, n - 2)->end)
                                 : "," + text_.substr(array->begin + 1, last->begin - array->begin - 1);
        at = last->end;
        for (const std::string& item : items) out += sep + item;
    }
    edits_.push_back({at, at, std::move(out), edits_.size()});
}

void JsonText::replaceTail(const JsonNode* array, size_t keep, const std::vector<std::string>& items) {
    size_t n = array->kidCount;
    if (keep >= n) return append(array, items);
    // Here keep < n, so the array has at least one item and `last` is not null.
    const JsonNode* last = at(array, n - 1);
    std::string out;
    size_t from;
    if (keep == 0) {
        /* As append() lays out the items of an empty array. */
        from = array->begin + 1;
        for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
        // With nothing to put in, "[ 1, 2 ]" becomes "[ ]".
        if (items.empty()) out = text_.substr(last->end, array->end - 1 - last->end); /* what stood before the ']' */
        edits_.push_back({from, items.empty() ? array->end - 1 : last->end, std::move(out), edits_.size()});
        return;
    }
    /* The separator that came before the first item dropped: append()'s own
    ** when this tool appended it. */
    const JsonNode* before = at(array, keep - 1);
    // For "[1, 2, 3]" with keep 1 and the item 9, sep is ", " and the range replaced is ", 2, 3",
    // giving "[1, 9]". With no items the range is simply cut, leaving "[1]".
    std::string sep = text_.substr(before->end, at(array, keep)->begin - before->end);
    from = before->end;
    for (const std::string& item : items) out += sep + item;
    edits_.push_back({from, last->end, std::move(out), edits_.size()});
}

// `value` goes in as it is and must be JSON text, while `key` is plain and gets quoted and escaped
// here. The key must not be in the object yet: nothing here looks for it.
void JsonText::addMember(const JsonNode* object, const std::string& key, const std::string& value) {
    size_t n = object->kidCount;
    std::string name = jsonText(Json(key));
    if (n == 0) {
        edits_.push_back({object->begin + 1, object->begin + 1, name + ":" + value, edits_.size()});
        return;
    }
    const JsonNode& last = nodes_[kids_[object->kidsAt + n - 1]];
    std::string sep;
    if (n >= 2) {
        const JsonNode& before = nodes_[kids_[object->kidsAt + n - 2]];
        // Up to the last member's name, not its value, as the name is part of what follows the
        // separator.
        sep = text_.substr(before.end, last.keyBegin - before.end);
    } else {
        sep = "," + text_.substr(object->begin + 1, last.keyBegin - object->begin - 1);
    }
    std::string colon = text_.substr(last.keyEnd, last.begin - last.keyEnd);
    edits_.push_back({last.end, last.end, sep + name + colon + value, edits_.size()});
}

std::string JsonText::edited() const {
    std::vector<const Edit*> order;
    for (const Edit& e : edits_) order.push_back(&e);
    // Stable, so insertions at the same place come out in the order they were asked for.
    std::stable_sort(order.begin(), order.end(), [](const Edit* a, const Edit* b) { return a->begin < b->begin; });
    std::string out;
    out.reserve(text_.size() + 1024);
    size_t copied = 0;
    for (const Edit* e : order) {
        // Edits may touch but not overlap: an append right after a replaced last item is fine,
        // since its begin equals `copied`, but replacing both an array and an item in it throws.
        if (e->begin < copied) throw std::logic_error("overlapping JSON edits");
        out.append(text_, copied, e->begin - copied);
        out += e->text;
        copied = e->end;
    }
    out.append(text_, copied, std::string::npos);
    return out;
}

} // namespace transfer
