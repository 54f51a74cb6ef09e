#include "lookup.h"

#include <string.h>

#include "quorvel.h"
#include "record.h"

namespace quorvel {

void* findMember(const void* group, const char* name) {
    if (!group) return nullptr;
    for (void* member = propFirstMember(group); member; member = propNext(member)) {
        const char* memberName = propName(member);
        /* The first byte settles most mismatches; the host's name field is
        ** kPropNameSize bytes, which bounds the full comparison. */
        if (memberName[0] == name[0] && strncmp(memberName, name, layout::kPropNameSize) == 0)
            return member;
    }
    return nullptr;
}

void* nthLink(const void* listHead, int32_t position) {
    if (position < 0) return nullptr;
    void* link = loadAddr(listHead, 0);
    /* every element begins with the address of the next one */
    for (; link && position != 0; --position) link = loadAddr(link, 0);
    return link;
}

void* keyBlockList(const void* ob) {
    void* key = meshKey(objectMesh(ob));
    return key ? bytesAt(key, layout::kKeyBlock) : nullptr;
}

void* findKeyBlock(const void* ob, int32_t keyIndex) {
    void* list = keyBlockList(ob);
    return list ? nthLink(list, keyIndex) : nullptr;
}

} // namespace quorvel

using namespace quorvel;

int32_t iΔΔ返回网点数(void* ob) {
    return meshVertCount(objectMesh(ob));
}
