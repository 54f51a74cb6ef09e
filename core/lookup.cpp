#include "config.h"
#include "lookup.h"

#include <string.h>

#include "fields.h"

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

void* findKeyBlock(const void* ob, int32_t keyIndex) {
    void* list = keyBlocks(meshKey(objectMesh(ob)));
    if (!list || keyIndex < 0) return nullptr;
    void* kb = listFirst(list);
    for (; kb && keyIndex != 0; --keyIndex) kb = keyBlockNext(kb);
    return kb;
}

} // namespace quorvel
