import quorvel  # python/quorvel, shipped inside the add-on's folder


def follow(body, shirt, key_name, k=4):
    """Binds shirt to body, then rebuilds shirt's shape key key_name from body's."""
    q = quorvel.load()  # the .so/.dll for this Python's width, next to the package
    main, guest = body.as_pointer(), shirt.as_pointer()
    q.bind_weights(main, guest, k)  # main first: fills shirt["f_oS"]["fWeight"]
    main_key = body.data.shape_keys.key_blocks.find(key_name)
    guest_key = shirt.data.shape_keys.key_blocks.find(key_name)
    q.apply_weights(guest, guest_key, main, main_key, k)  # guest first
    q.flush()  # the report waits in the C runtime's buffer until now
