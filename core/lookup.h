/*
** Lookups shared by every export: a named member of a custom-property
** group and a shape-key block by key index.  They print nothing, change nothing, and report a missing record
** as null, so that each caller prints its own message.
*/
#ifndef QUORVEL_LOOKUP_H
#define QUORVEL_LOOKUP_H

#include <stdint.h>

namespace quorvel {

/* First member of `group` named exactly `name` (case-sensitive, byte for
** byte), or null; a null group has no members.  `name` is one of the short
** property names of property_names.h or another text of fewer than 64 bytes. */
void* findMember(const void* group, const char* name);

/* Key block `keyIndex` of ob's mesh key, or null: the position in the
** key's list of blocks, 0 the first; null when it is negative or the list
** is shorter. */
void* findKeyBlock(const void* ob, int32_t keyIndex);

} // namespace quorvel

#endif
