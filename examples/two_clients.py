#!/usr/bin/env python3
"""Two clients of the handle API at once, through ctypes, with settings given
in code: each stores a document in the other's mailbox with a progress
callback, the second lists its inbox, learns the size of what waits and reads
it; an error of one client is its own.

Usage: two_clients.py ADDRESS PORT SOURCE1=PASSWORD1 SOURCE2=PASSWORD2
The library is libqvapi32a.so.0 (or the path in QVAPI32A_LIBRARY)."""
import ctypes
import os
import sys

lib = ctypes.CDLL(os.environ.get("QVAPI32A_LIBRARY", "libqvapi32a.so.0"))
# On Windows: ctypes.CDLL("qvapi32a.dll") as well (the exports are __cdecl).

QV_KIND_FETCH = 0
QVC_ERR_REMOTE = -1


class Request(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("item_name", ctypes.c_char_p), ("subject", ctypes.c_char_p),
                ("option", ctypes.c_int), ("source", ctypes.c_char_p), ("password", ctypes.c_char_p),
                ("compress", ctypes.c_int), ("encrypt", ctypes.c_int)]


class Reply(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint), ("reference", ctypes.c_uint), ("kind", ctypes.c_int),
                ("option", ctypes.c_int), ("notice", ctypes.c_int), ("result", ctypes.c_int),
                ("file_name", ctypes.c_char * 256)]


class InboxEntry(ctypes.Structure):
    _fields_ = [("reference", ctypes.c_uint), ("kind", ctypes.c_int), ("file_name", ctypes.c_char * 256),
                ("subject", ctypes.c_char * 256), ("has_subject", ctypes.c_int)]


class ErrorInfo(ctypes.Structure):
    _fields_ = [("error_class", ctypes.c_int), ("code", ctypes.c_int), ("switch_status", ctypes.c_int),
                ("os_error", ctypes.c_int), ("concerns", ctypes.c_char_p), ("text", ctypes.c_char_p)]


PROGRESS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_ulonglong, ctypes.c_ulonglong, ctypes.c_void_p)
Client = ctypes.c_void_p

lib.qvc_openwith.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_uint, ctypes.POINTER(Client)]
lib.qvc_close.argtypes = [Client]
lib.qvc_close.restype = None
lib.qvc_sendget.argtypes = [Client, ctypes.POINTER(Request), ctypes.c_void_p, ctypes.c_uint, ctypes.c_void_p,
                            ctypes.c_uint, ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_uint)]
lib.qvc_send.argtypes = [Client, ctypes.POINTER(Request), ctypes.c_void_p, ctypes.c_uint]
lib.qvc_replyinfo.argtypes = [Client, ctypes.POINTER(Reply)]
lib.qvc_get.argtypes = [Client, ctypes.c_void_p, ctypes.c_uint, ctypes.POINTER(ctypes.c_uint),
                        ctypes.POINTER(ctypes.c_uint)]
lib.qvc_inbox.argtypes = [Client, ctypes.POINTER(InboxEntry), ctypes.c_uint, ctypes.POINTER(ctypes.c_uint),
                          ctypes.POINTER(ctypes.c_int)]
lib.qvc_setprogress.argtypes = [Client, PROGRESS, ctypes.c_void_p]
lib.qvc_error.argtypes = [Client, ctypes.POINTER(ErrorInfo)]
lib.qvc_error.restype = None
lib.qvc_errmsg.argtypes = [Client]
lib.qvc_errmsg.restype = ctypes.c_char_p
lib.qvc_version.restype = ctypes.c_char_p


def fail(client, what):
    sys.exit(f"{what}: {lib.qvc_errmsg(client).decode()}")


def open_client(address, port, source, password):
    conninfo = (f"settings.connectiontype=IP settings.Version=qvbrok01 IP.address={address} IP.port={port} "
                f"user.sourceid={source} user.password='{password}' user.packagecode=PKG01")
    client = Client()
    if lib.qvc_openwith(conninfo.encode(), None, 0, ctypes.byref(client)) != 0:
        fail(client, f"opening {source}")
    return client


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    address, port = sys.argv[1], sys.argv[2]
    users = [arg.split("=", 1) for arg in sys.argv[3:]]
    print("qvapi32a", lib.qvc_version().decode())
    clients = [open_client(address, port, s, p) for s, p in users]

    # Progress: the callback's user pointer tells the clients apart.
    finished = {}

    def on_progress(direction, done, total, user):
        if done == total:
            finished[user] = total
        return 0  # non-zero would stop the transfer

    callback = PROGRESS(on_progress)  # kept alive while the clients use it
    for i, c in enumerate(clients):
        lib.qvc_setprogress(c, callback, ctypes.c_void_p(i + 1))

    # Each stores a document in the other's mailbox.
    for i, c in enumerate(clients):
        other = users[1 - i][0]
        text = f"from {users[i][0]} to {other}".encode()
        request = Request(kind=5, item_name=other.encode(), subject=b"greeting", compress=1)
        reference = ctypes.c_uint()
        if lib.qvc_sendget(c, ctypes.byref(request), text, len(text), None, 0, None, ctypes.byref(reference)) != 0:
            fail(c, "storing")
        print(f"{users[i][0]}: stored document {reference.value} for {other}")
    print("progress reached 100% for clients", sorted(finished))

    # An error belongs to its client: the first asks for a mailbox that is not there.
    request = Request(kind=5, item_name=b"NOBODY", compress=1)
    result = lib.qvc_sendget(clients[0], ctypes.byref(request), b"x", 1, None, 0, None, None)
    first, second = ErrorInfo(), ErrorInfo()
    lib.qvc_error(clients[0], ctypes.byref(first))
    lib.qvc_error(clients[1], ctypes.byref(second))
    print(f"{users[0][0]}: result {result}, switch status {first.switch_status}: {first.text.decode()}")
    print(f"{users[1][0]}: {second.text.decode()}")

    # The second lists its inbox, then reads what waits, knowing its size first.
    c = clients[1]
    entries = (InboxEntry * 8)()
    count = ctypes.c_uint()
    if lib.qvc_inbox(c, entries, 8, ctypes.byref(count), None) != 0:
        fail(c, "inbox")
    for e in entries[:min(count.value, 8)]:
        print(f"{users[1][0]} inbox: document {e.reference}, kind {e.kind}, subject {e.subject.decode()!r}")
    fetch = Request(kind=QV_KIND_FETCH, item_name=b"FETCH", compress=1)
    reply = Reply()
    if lib.qvc_send(c, ctypes.byref(fetch), None, 0) != 0 or lib.qvc_replyinfo(c, ctypes.byref(reply)) != 0:
        fail(c, "fetch")
    buffer = ctypes.create_string_buffer(reply.size)
    got = ctypes.c_uint()
    if lib.qvc_get(c, buffer, reply.size, ctypes.byref(got), None) != 0:
        fail(c, "reading")
    print(f"{users[1][0]}: fetched {reply.size} bytes: {buffer.raw[:got.value].decode()}")

    for c in clients:
        lib.qvc_close(c)  # the close acknowledges the fetched document


if __name__ == "__main__":
    main()
