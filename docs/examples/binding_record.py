"""The binding record for quorvel, built by the package's record builder.

install() is what an add-on calls: quorvel.record reads both meshes and
hands the whole tree to the host's custom-property API in a few
assignments.  tree() spells out, as plain Python values, what that tree
is; it runs anywhere.  partner_value() is the rule for the partner
addresses (oA, oS).
"""

from quorvel import record

# --8<-- [start:install]
K = 4  # influences per guest vertex: the K of bind_weights and apply_weights


def install(main_obj, guest_obj, k=K):
    """Puts the binding record on two mesh objects (in object mode)."""
    record.install(main_obj, guest_obj, k)  # refuses, by name, what the library cannot work with


def install_if_changed(lib, main_obj, guest_obj, k=K):
    """Builds the record again only when it no longer fits the meshes; says why, or None."""
    return record.reinstall_if_changed(lib, main_obj, guest_obj, k)
# --8<-- [end:install]


# --8<-- [start:data]
def tree(main_coords, guest_coords, k=K):
    """The record install() builds, as plain values, by where it hangs."""
    main_rest = record.positions(main_coords)    # one [x, y, z] list of floats per vertex
    guest_rest = record.positions(guest_coords)
    return {
        "main object": {
            "f_oA": record.main_group(main_rest),   # {"fVerts": main_rest, "fWeight": {"1": 0.0}}
            "iO": len(main_rest),                   # recorded vertex count, for mesh_changed()
            "sO": " " * 11,                         # room for the count text of record_count()
        },
        "guest object": {
            # {"fVerts": guest_rest, "fWeight": one row per guest vertex of k [0.0, 0.0] slots}
            "f_oS": record.guest_group(guest_rest, k),
            "iO": len(guest_rest),
        },
        "main mesh": {
            "Mesh": record.saved_set_group("rest", {"rest": main_rest}),  # plus "sActive": "rest"
        },
    }
# --8<-- [end:data]


partner_value = record.partner_value      # address -> the int property value, or None
record_partners = record.record_partners  # oA on the guest, oS on the main, where they fit
