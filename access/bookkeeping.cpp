/*
** Single values an object keeps in its own custom properties: the partner
** object's address (oA, else oS), the recorded vertex count (iO, -1 when
** reset) and the vertex count as text (sO).
*/
#include <stdio.h>

#include "config.h"
#include "property_names.h"
#include "lookup.h"
#include "messages.h"
#include "output.h"
#include "quorvel.h"
#include "fields.h"

using namespace quorvel;

namespace {

/* Writes `value` in decimal into buf (capacity > 0 bytes), truncating to
** capacity - 1 characters, always zero-terminated. */
void writeDecimal(char* buf, int64_t capacity, int32_t value) {
    char digits[12];
    int len = 0;
    /* Work on the magnitude in 64 bits so that INT32_MIN needs no care. */
    int64_t rest = value < 0 ? -static_cast<int64_t>(value) : value;
    do {
        digits[len++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest);
    if (value < 0) digits[len++] = '-';
    int64_t written = 0;
    while (len > 0 && written < capacity - 1) buf[written++] = digits[--len];
    buf[written] = 0;
}

} // namespace

intptr_t oΔΔ返回记录另一物体指针(void* ob) {
    void* root = idProperties(ob);
    void* partner = findMember(root, property::kMainPartner);
    if (!partner) partner = findMember(root, property::kGuestPartner);
    if (!partner) {
        say(msg::kNoPartner);
        return 0;
    }
    return static_cast<intptr_t>(propInt(partner)); /* widened with sign */
}

bool bΔΔ网格点是否改变(void* ob) {
    void* recorded = findMember(idProperties(ob), property::kRecordedCount);
    say(msg::kChangeTestTitle);
    if (!recorded) {
        say(msg::kNoRecordedCount);
        return false;
    }
    int32_t was = propInt(recorded);
    int32_t now = iΔΔ返回网点数(ob); /* 0 without mesh data */
    say(msg::kChangeTestValues, was, now);
    return was != now;
}

void ΔΔ删除记录点数(void* ob) {
    void* recorded = findMember(idProperties(ob), property::kRecordedCount);
    say(msg::kResetTitle);
    if (!recorded) {
        say(msg::kNoRecordedCount);
        return;
    }
    say(msg::kResetValue, propInt(recorded));
    storePropInt(recorded, -1);
    say(msg::kResetValue, propInt(recorded));
}

void ΔΔ物记录点数(void* ob) {
    void* root = idProperties(ob);
    void* probe = findMember(findMember(findMember(root, property::kMainGroup), property::kWeights), property::kProbe);
    if (!probe) {
        say(msg::kNoProbe);
        return;
    }
    Text name = propNameText(probe);
    say(msg::kProbeName, name.len, name.bytes);
    say(msg::kProbeValue, printable(propDouble(probe)));
    Text text = propStringText(probe);
    say(msg::kProbeText, text.len, text.bytes);

    void* countText = findMember(root, property::kCountText);
    if (!countText) return;
    char* buf = static_cast<char*>(propPointer(countText));
    int32_t capacity = propLen(countText);
    if (buf && capacity >= 1) writeDecimal(buf, capacity, iΔΔ返回网点数(ob));
    Text now = propStringText(countText);
    say(msg::kCountText, now.len, now.bytes);
}
