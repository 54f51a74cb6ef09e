/*
** Names of the custom properties that make up the binding record.  The
** same name can mean different things under different parents: fWeight is
** the probe group under f_oA and the influence table under f_oS.
*/
#ifndef QUORVEL_PROPERTY_NAMES_H
#define QUORVEL_PROPERTY_NAMES_H

namespace quorvel {
namespace property {

constexpr const char kMainGroup[] = "f_oA";   /* main object's binding group */
constexpr const char kGuestGroup[] = "f_oS";  /* guest object's binding group */
constexpr const char kRestPositions[] = "fVerts"; /* list of [x, y, z] per vertex */
constexpr const char kWeights[] = "fWeight";  /* influence table (f_oS) or probe group (f_oA) */
constexpr const char kTestList[] = "test";    /* diagnostic list of double arrays (f_oA) */
constexpr const char kProbe[] = "1";          /* member of f_oA/fWeight */
constexpr const char kMainPartner[] = "oA";   /* int: address of a main object */
constexpr const char kGuestPartner[] = "oS";  /* int: address of a guest object */
constexpr const char kRecordedCount[] = "iO"; /* int: recorded vertex count, -1 = none */
constexpr const char kCountText[] = "sO";     /* string: vertex count as decimal text */
constexpr const char kSavedSets[] = "Mesh";   /* group on the mesh datablock */
constexpr const char kActiveSet[] = "sActive"; /* string: name of a member of Mesh */

} // namespace property
} // namespace quorvel

#endif
