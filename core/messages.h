/*
** Every text the library prints, as GBK (code page 936) bytes.  The bytes
** are written to standard output as they stand: the host's console reads
** them in that code page, and the library never converts or flushes.  Each
** entry shows the text as it reads; the stored form differs in one way:
** where the text has "%s", the stored format has "%.*s", so that a host text
** is never read past its own field or buffer (see Text in fields.h).  The
** bytes printed are the same.
*/
#ifndef QUORVEL_MESSAGES_H
#define QUORVEL_MESSAGES_H

namespace quorvel {
namespace msg {

/* ---- Vertex and shape-key accessors */
/* shape-key reader: no object, key block or data:
**   "没有!o||!kb\n" */
constexpr const char kNoKeyBlock[] = "\303\273\323\320!o||!kb\n";
/* position writer: no block, no data or vertex out of range:
**   "C——没有f3SK位置\n" */
constexpr const char kNoKeyPosition[] = "C\241\252\241\252\303\273\323\320f3SK\316\273\326\303\n";
/* saved-set copier: no Mesh group on the mesh:
**   "C——没有idpMeshS\n" */
constexpr const char kNoSavedSets[] = "C\241\252\241\252\303\273\323\320idpMeshS\n";
/* saved-set copier: Mesh group without sActive:
**   "C——没有idp激活的设置名\n" */
constexpr const char kNoActiveSetName[] = "C\241\252\241\252\303\273\323\320idp\274\244\273\356\265\304\311\350\326\303\303\373\n";
/* saved-set copier: the active set's name:
**   "C——s激活的设置名＝%s\n" */
constexpr const char kActiveSetName[] = "C\241\252\241\252s\274\244\273\356\265\304\311\350\326\303\303\373\243\275%.*s\n";

/* ---- Record bookkeeping */
/* partner lookup: neither oA nor oS:
**   "C__oΔΔ返回物体指针没有idp找\n" */
constexpr const char kNoPartner[] = "C__o\246\244\246\244\267\265\273\330\316\357\314\345\326\270\325\353\303\273\323\320idp\325\322\n";
/* change test: always first:
**   "bΔΔ网格点是否改变\n" */
constexpr const char kChangeTestTitle[] = "b\246\244\246\244\315\370\270\361\265\343\312\307\267\361\270\304\261\344\n";
/* change test: recorded and current count:
**   "idp找->data.val＝%d m2->totvert＝%d\n" */
constexpr const char kChangeTestValues[] = "idp\325\322->data.val\243\275%d m2->totvert\243\275%d\n";
/* change test, count reset: no iO:
**   "没有idp找\n" */
constexpr const char kNoRecordedCount[] = "\303\273\323\320idp\325\322\n";
/* count reset: always first:
**   "ΔΔ删除记录点数\n" */
constexpr const char kResetTitle[] = "\246\244\246\244\311\276\263\375\274\307\302\274\265\343\312\375\n";
/* count reset: value before and after:
**   "idp找->data.val＝%d\n" */
constexpr const char kResetValue[] = "idp\325\322->data.val\243\275%d\n";
/* count recorder: no f_oA/fWeight/1:
**   "C__ΔΔ物记录点数没有idp找\n" */
constexpr const char kNoProbe[] = "C__\246\244\246\244\316\357\274\307\302\274\265\343\312\375\303\273\323\320idp\325\322\n";
/* count recorder: the probe's name:
**   "C__找到属性＝%s\n" */
constexpr const char kProbeName[] = "C__\325\322\265\275\312\364\320\324\243\275%.*s\n";
/* count recorder: the probe's 8 value bytes as a double:
**   "C__idp找->data.val＝%f\n" */
constexpr const char kProbeValue[] = "C__idp\325\322->data.val\243\275%f\n";
/* count recorder: the probe's data as text:
**   "C__idp找->data.pointer=%s\n" */
constexpr const char kProbeText[] = "C__idp\325\322->data.pointer=%.*s\n";
/* count recorder: the count text as written:
**   "C_c物点数＝%s\n" */
constexpr const char kCountText[] = "C_c\316\357\265\343\312\375\243\275%.*s\n";

/* ---- Diagnostic printers */
/* coordinate dump: one float:
**   "C__kb->data=%f\n" */
constexpr const char kKeyFloat[] = "C__kb->data=%f\n";
/* partner name printer: no oS:
**   "没有idp找打印另物名\n" */
constexpr const char kNoPartnerName[] = "\303\273\323\320idp\325\322\264\362\323\241\301\355\316\357\303\373\n";
/* partner name printer: oS found:
**   "找到Object \n" */
constexpr const char kPartnerFound[] = "\325\322\265\275Object \n";
/* partner name printer: the stored value:
**   "Object =%d\n" */
constexpr const char kPartnerValue[] = "Object =%d\n";
/* partner name printer: the partner's ID name:
**   "((Object *)idp找->data.pointer)->name＝%s\n" */
constexpr const char kPartnerName[] = "((Object *)idp\325\322->data.pointer)->name\243\275%.*s\n";
/* test-list dump: no f_oA/test:
**   "C_ΔΔ打印记录idp没有找到\n" */
constexpr const char kNoTestList[] = "C_\246\244\246\244\264\362\323\241\274\307\302\274idp\303\273\323\320\325\322\265\275\n";
/* test-list dump: number of elements:
**   "idp找->len=%d\n" */
constexpr const char kTestListLength[] = "idp\325\322->len=%d\n";
/* test-list dump: a value as found:
**   "C_ΔΔ打印记录pointer＝%f \n" */
constexpr const char kTestValueBefore[] = "C_\246\244\246\244\264\362\323\241\274\307\302\274pointer\243\275%f \n";
/* test-list dump: the value read back:
**   "C_ΔΔ打印记录pointer2＝%f\n" */
constexpr const char kTestValueAfter[] = "C_\246\244\246\244\264\362\323\241\274\307\302\274pointer2\243\275%f\n";

/* ---- Weight binding */
/* report: main index, distance, guest vertex, slot:
**   "in客索in主索= %d  in客索f主索距离=%f   i客索=%d  i绑定点数=%d\n" */
constexpr const char kBindLine[] = "in\277\315\313\367in\326\367\313\367= %d  in\277\315\313\367f\326\367\313\367\276\340\300\353=%f   i\277\315\313\367=%d  i\260\363\266\250\265\343\312\375=%d\n";
/* report: after the slots of one guest vertex:
**   "\n" */
constexpr const char kBindVertexEnd[] = "\n";
/* no f_oS/fWeight on the guest:
**   "找不到fWeight\n" */
constexpr const char kNoInfluenceTable[] = "\325\322\262\273\265\275fWeight\n";
/* a scratch allocation failed; nothing written:
**   "C__ΔΔ网点权重绑定内存不足\n" */
constexpr const char kBindOutOfMemory[] = "C__\246\244\246\244\315\370\265\343\310\250\326\330\260\363\266\250\304\332\264\346\262\273\327\343\n";

/* ---- Weight application */
/* an object or key block is missing:
**   "没有o主或oS\n" */
constexpr const char kApplyNoKeyBlock[] = "\303\273\323\320o\326\367\273\362oS\n";
/* guest and main ID names:
**   "oS->id.name=%s  o主=%s\n" */
constexpr const char kApplyNames[] = "oS->id.name=%.*s  o\326\367=%.*s\n";
/* both objects have properties:
**   "o主->id.name= %s \n" */
constexpr const char kApplyMainName[] = "o\326\367->id.name= %.*s \n";
/* f_oA, f_oS/fVerts or f_oS/fWeight missing:
**   "C－ΔΔ执行权重找不到idp点位&&idp客fWeight\n" */
constexpr const char kApplyNoRecord[] = "C\243\255\246\244\246\244\326\264\320\320\310\250\326\330\325\322\262\273\265\275idp\265\343\316\273&&idp\277\315fWeight\n";
/* 64-bit build only: stored weight, weight as float:
**   "d权=%f   %f\n" */
constexpr const char kApplyWeight[] = "d\310\250=%f   %f\n";
/* a guest vertex without rest position or influences:
**   "C_ΔΔ执行权重找不到dS记录xyz&&dS主索权2&&idp主fVerts\n" */
constexpr const char kApplyNoElement[] = "C_\246\244\246\244\326\264\320\320\310\250\326\330\325\322\262\273\265\275dS\274\307\302\274xyz&&dS\326\367\313\367\310\2502&&idp\326\367fVerts\n";


} // namespace msg
} // namespace quorvel

#endif
