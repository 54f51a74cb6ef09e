/*
** Console dumps for looking into an object's data: every float of one
** shape-key block, the name of the partner object recorded in oS, and the
** test list f_oA/test (printed, overwritten with 68.7, printed again).
*/
#include <stdio.h>

#include "config.h"
#include "environment.h"
#include "property_names.h"
#include "lookup.h"
#include "messages.h"
#include "output.h"
#include "quorvel.h"
#include "fields.h"

using namespace quorvel;

namespace {
constexpr double kTestOverwrite = 68.7;

QUORVEL_OPAQUE void printKeyBlock(void* ob, int32_t keyIndex) {
    void* kb = findKeyBlock(ob, keyIndex);
    void* data = keyBlockData(kb);
    if (!data) return;
    int64_t floats = 3 * static_cast<int64_t>(keyBlockCount(kb));
    for (int64_t i = 0; i < floats; ++i) say(msg::kKeyFloat, printable(loadKeyFloat(data, i)));
}

} // namespace

void ΔΔ打印另物名(void* ob) {
    void* partner = findMember(idProperties(ob), property::kGuestPartner);
    if (!partner) {
        say(msg::kNoPartnerName);
        return;
    }
    say(msg::kPartnerFound);
    int32_t stored = propInt(partner);
    say(msg::kPartnerValue, stored);
    /* The stored value widened with sign is the partner's address; 0 is
    ** never followed. */
    const void* partnerOb = reinterpret_cast<const void*>(static_cast<intptr_t>(stored));
    Text name = idNameText(partnerOb);
    say(msg::kPartnerName, name.len, name.bytes);
}

namespace {

QUORVEL_OPAQUE void printTestList(void* ob) {
    void* list = findMember(findMember(idProperties(ob), property::kMainGroup), property::kTestList);
    if (!list) {
        say(msg::kNoTestList);
        return;
    }
    int32_t count = propLen(list);
    say(msg::kTestListLength, count);
    for (int32_t i = 0; i < count; ++i) {
        void* element = listElement(list, i);
        if (!element) break; /* no element storage */
        int32_t n = propLen(element);
        void* values = elementValues(element, n);
        if (!values) continue;
        for (int32_t j = 0; j < n; ++j) {
            say(msg::kTestValueBefore, printable(loadValue(values, j)));
            storeValue(values, j, kTestOverwrite);
            say(msg::kTestValueAfter, printable(loadValue(values, j)));
        }
    }
}

} // namespace

/* The two printers of numbers print them as in round to nearest. */
void ΔΔ打印坐标(void* ob, int32_t keyIndex) {
    DefinedEnvironment environment;
    printKeyBlock(ob, keyIndex);
}

void ΔΔ打印记录(void* ob) {
    DefinedEnvironment environment;
    printTestList(ob);
}
