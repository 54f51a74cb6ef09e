"""The add-on author's kit in one job: the record, the library's report in a
file, and how it went, read back from what the library wrote."""

import quorvel
from quorvel import record, summary


# --8<-- [start:transfer]
def transfer(body, shirt, key_name, log, k=4):
    """Binds shirt to body, rebuilds shirt's shape key key_name from body's; two lines on how it went.

    Both are mesh objects in object mode with a shape key key_name; the
    library's report goes to the file log, not to the host's console."""
    q = quorvel.load()  # the file of this host's width and release, beside the package
    main, guest = body.as_pointer(), shirt.as_pointer()
    with quorvel.report_to(log):
        record.reinstall_if_changed(q, body, shirt, k)  # the record, made when missing or stale
        q.bind_weights(main, guest, k)
        main_key = body.data.shape_keys.key_blocks.find(key_name)
        guest_key = shirt.data.shape_keys.key_blocks.find(key_name)
        q.apply_weights(guest, guest_key, main, main_key, k)
    bound = summary.binding(body, shirt, k)   # slots filled and empty, the farthest influence
    moved = summary.transfer(shirt, key_name)  # guest vertices moved, and how far
    return bound.line(), moved.line()
# --8<-- [end:transfer]
