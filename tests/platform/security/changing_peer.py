# A process whose mappings change once the test lets it: it prints "ready", waits until the file
# <go> exists, makes one change and prints "done", then stays until killed.
#
#   changing_peer.py <go> nothing|anonymous|writable|library <library>|exec|again
#
# anonymous: maps memory that no file backs, executable; writable: makes memory it could already write
# executable as well (mapped before "ready", so that only its protection changes); library: loads the
# library at <library>; exec: runs /bin/sleep in its place; again: runs its own interpreter again, whose
# new exec prints "done".
import ctypes
import mmap
import os
import sys
import time

go, what = sys.argv[1], sys.argv[2]
libc = ctypes.CDLL(None, use_errno=True)
libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
page = mmap.PAGESIZE
writable = mmap.mmap(-1, page, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, prot=mmap.PROT_READ | mmap.PROT_WRITE)
address = ctypes.addressof(ctypes.c_char.from_buffer(writable))
print("ready", flush=True)
while not os.path.exists(go):
    time.sleep(0.001)
if what == "anonymous":
    executable = mmap.mmap(-1, page, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, prot=mmap.PROT_READ | mmap.PROT_EXEC)
elif what == "writable":
    if libc.mprotect(address, page, mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC) != 0:
        sys.exit("mprotect failed: " + os.strerror(ctypes.get_errno()))
elif what == "library":
    loaded = ctypes.CDLL(sys.argv[3])
elif what == "exec":
    os.execv("/bin/sleep", ["sleep", "3600"])
elif what == "again":
    os.execv(sys.executable, [sys.executable, "-c", "import time; print('done', flush=True); time.sleep(3600)"])
print("done", flush=True)
time.sleep(3600)
