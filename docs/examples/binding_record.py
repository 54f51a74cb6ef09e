"""The binding record for quorvel, built in the host's custom properties.

The record is plain Python data handed to the host's custom-property API:
a dict becomes a property group, a list of floats an array of doubles, a
list of lists an array of property records.  Everything above install()
is plain Python and runs anywhere; install() and record_partners() are the
only lines that need the host application.
"""

import struct

# --8<-- [start:data]
K = 4  # influences per guest vertex: the K of bind_weights and apply_weights


def positions(coords):
    """Rest positions: one [x, y, z] list of floats per vertex."""
    return [[float(c) for c in co] for co in coords]


def main_group(main_coords):
    """f_oA, the main object's binding group."""
    return {
        "fVerts": positions(main_coords),
        "fWeight": {"1": 0.0},  # the probe: only record_count() looks for it
    }


def guest_group(guest_coords, k=K):
    """f_oS, the guest object's binding group, with an influence table to fill."""
    return {
        "fVerts": positions(guest_coords),
        # one list per guest vertex, of k slots, each [main index, weight];
        # 0.0, not 0: a list of ints becomes an int array
        "fWeight": [[[0.0, 0.0] for _slot in range(k)] for _vertex in guest_coords],
    }


def saved_sets(active, sets):
    """Mesh, the group of saved position sets on a mesh datablock."""
    group = {name: positions(coords) for name, coords in sets.items()}
    group["sActive"] = active  # the name of the set that apply_saved_set() copies
    return group
# --8<-- [end:data]


# --8<-- [start:partner]
POINTER_BITS = struct.calcsize("P") * 8


def partner_value(address, bits=POINTER_BITS):
    """The int property value that gives `address` back, or None if there is none."""
    if bits == 32 and address >= 2**31:
        return address - 2**32  # the same 32 bits, read as a signed int
    return address if address < 2**31 else None  # 64-bit: low memory only
# --8<-- [end:partner]


# --8<-- [start:install]
def install(main_obj, guest_obj, k=K):
    """Puts the binding record on two mesh objects (in object mode)."""
    main_coords = [v.co for v in main_obj.data.vertices]
    guest_coords = [v.co for v in guest_obj.data.vertices]
    main_obj["f_oA"] = main_group(main_coords)
    guest_obj["f_oS"] = guest_group(guest_coords, k)
    main_obj["iO"] = len(main_coords)    # recorded vertex counts, for mesh_changed()
    guest_obj["iO"] = len(guest_coords)
    main_obj["sO"] = " " * 11            # room for any count as text, for record_count()
    main_obj.data["Mesh"] = saved_sets("rest", {"rest": main_coords})
    record_partners(main_obj, guest_obj)


def record_partners(main_obj, guest_obj):
    """oA on the guest names the main object, oS on the main names the guest."""
    for holder, key, partner in ((guest_obj, "oA", main_obj), (main_obj, "oS", guest_obj)):
        value = partner_value(partner.as_pointer())
        if value is not None:
            holder[key] = value
        elif key in holder:
            del holder[key]  # a stale address is worse than none
# --8<-- [end:install]
