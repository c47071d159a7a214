#!/usr/bin/env python3
"""Drives crvn-test-peer as a script would: starts it with flags, reads its LISTENING line, opens a
session with a client's first hard reset (no control-channel protection) and checks the server's
reset that answers it, over UDP and over TCP (where a zero length then closes the connection), and
sees the program end with status 0 on SIGTERM. Bad flags end it with status 2.

usage: program_test.py PATH_TO_CRVN_TEST_PEER
"""
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time

PROGRAM = sys.argv[1]
DEADLINE = 10.0

HARD_RESET_CLIENT_V2 = 7
HARD_RESET_SERVER_V2 = 8


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def read_line(proc):
    end = time.monotonic() + DEADLINE
    line = b""
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([proc.stdout], [], [], max(0, end - time.monotonic()))
        if not ready:
            fail("no LISTENING line in time")
        c = os.read(proc.stdout.fileno(), 1)
        if not c:
            fail("the program ended before it was ready: status %s" % proc.wait())
        line += c
    return line.decode().strip()


def client_reset(sid):
    # op byte, the client's session id, no acknowledgements, message id 0, no payload.
    return bytes([HARD_RESET_CLIENT_V2 << 3]) + sid + b"\x00" + struct.pack(">I", 0)


def check_server_reset(pkt, sid):
    if len(pkt) < 26 or pkt[0] != HARD_RESET_SERVER_V2 << 3:
        fail("not a server reset: %s" % pkt.hex())
    # server session id (8), one acknowledgement of message 0, our session id, its message id 0
    acks = pkt[9]
    ack_id = struct.unpack(">I", pkt[10:14])[0]
    if acks != 1 or ack_id != 0 or pkt[14:22] != sid or struct.unpack(">I", pkt[22:26])[0] != 0:
        fail("server reset does not acknowledge the client's: %s" % pkt.hex())


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            fail("connection closed early")
        data += chunk
    return data


def run(proto):
    proc = subprocess.Popen([PROGRAM, "--proto", proto, "--protection", "none", "--seed", "3"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        words = read_line(proc).split()
        if len(words) != 4 or words[0] != "LISTENING" or words[1] != proto or words[2] != "127.0.0.1":
            fail("bad ready line: %s" % words)
        port = int(words[3])
        sid = bytes(range(1, 9))
        if proto == "udp":
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.settimeout(DEADLINE)
            s.sendto(client_reset(sid), ("127.0.0.1", port))
            check_server_reset(s.recv(2048), sid)
        else:
            s = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
            reset = client_reset(sid)
            s.sendall(struct.pack(">H", len(reset)) + reset)
            size = struct.unpack(">H", recv_exact(s, 2))[0]
            check_server_reset(recv_exact(s, size), sid)
            # A zero length is a framing error: the server closes the connection.
            s.sendall(b"\x00\x00")
            closed = False
            end = time.monotonic() + DEADLINE
            while time.monotonic() < end and not closed:
                try:
                    closed = s.recv(2048) == b""
                except socket.timeout:
                    break
                except ConnectionResetError:
                    closed = True
            if not closed:
                fail("a zero length did not close the connection")
        s.close()
        proc.stdin.write(b"send INFO,hello\nrepeat 3 send INFO,again\nrepeat many send INFO,x\nrepeat 2 quit\nbogus\n")
        proc.stdin.flush()
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(timeout=DEADLINE)
        if status != 0:
            fail("%s: status %d after SIGTERM" % (proto, status))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def main():
    for proto in ("udp", "tcp"):
        run(proto)
    bad = subprocess.run([PROGRAM, "--proto", "sctp"], capture_output=True, timeout=DEADLINE)
    if bad.returncode != 2 or b"--proto" not in bad.stderr:
        fail("bad flag: status %d, %s" % (bad.returncode, bad.stderr))
    print("ok")


if __name__ == "__main__":
    main()
